#pragma once

// A point or direction on the stage, in metres: x across the stage (negative x is the listener's left), y from
// the listening position into the stage (the singers stand at positive y, the back of the hall is at negative
// y), z height above the floor. Plain value arithmetic only, so the audio thread may use it freely.

#include <cmath>

namespace quillmora {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr Vec3 operator+(const Vec3& o) const noexcept { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const noexcept { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const noexcept { return {-x, -y, -z}; }
    constexpr Vec3 operator*(float k) const noexcept { return {x * k, y * k, z * k}; }
    constexpr Vec3 operator/(float k) const noexcept { return {x / k, y / k, z / k}; }
    constexpr Vec3& operator+=(const Vec3& o) noexcept {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }

    bool operator==(const Vec3&) const = default;
};

constexpr Vec3 operator*(float k, const Vec3& v) noexcept { return v * k; }

constexpr float dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline float length(const Vec3& v) noexcept { return std::sqrt(dot(v, v)); }

inline float distance(const Vec3& a, const Vec3& b) noexcept { return length(a - b); }

} // namespace quillmora
