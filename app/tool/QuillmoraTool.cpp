#include <cstdio>

int main() {
    std::printf("Quillmora\n");
    return 0;
}
