// Any folder layout written from the input's files ("bank.json", an imported singer folder, or subfolders of
// imported singers): discovery refuses with a message or gives a bank the renderers can sing.

#include "BankChecks.h"
#include "FuzzSupport.h"

#include "voices/BankDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const std::string& folder = fuzz::ScratchFolder::instance().fill(fuzz::splitFiles(fuzz::asText(data, size)));
    std::string error;
    const std::unique_ptr<SingerSourceBank> bank = loadAnyBankFolder(folder, error, [] { return false; });
    if (!bank) {
        fuzz::check(!error.empty(), "refusal without a message");
        return 0;
    }
    fuzz::checkBank(*bank);
    return 0;
}
