#pragma once

// Three-component Tausworthe generator (L'Ecuyer's taus88). Units draw from
// their synth's generator inline; loops may copy s1..s3, draw, and store
// them back.

#include "QX_Hash.h"
#include "QX_Types.h"

#include <bit>
#include <cmath>

struct RGen {
    uint32 s1;
    uint32 s2;
    uint32 s3;

    void init(int32 inSeed);

    uint32 trand();

    double drand();     // [0, 1), exactly trand / 2^32
    float frand();      // [0, 1), 23 random bits
    float frand2();     // [-1, 1)
    float frand8();     // [-0.125, 0.125)
    float fcoin();      // -1 or +1
    float flinrand();   // smaller of two frand draws
    float fbilinrand(); // difference of two frand draws
    float fsum3rand();  // sum of three frand draws, centred and scaled

    int32 irand(int32 inScale);  // floor(n * drand)
    int32 irand2(int32 inScale); // -n .. n
    double exprandrng(double inLo, double inHi);

    // Seeds are spread with the name tables' integer hash.
    static uint32 seedHash(int32 inKey) { return static_cast<uint32>(Hash(inKey)); }
};

inline void RGen::init(int32 inSeed)
{
    const uint32 h = seedHash(inSeed);
    s1 = 1243598713U ^ h;
    if (s1 < 2)
        s1 = 1243598713U;
    s2 = 3093459404U ^ h;
    if (s2 < 8)
        s2 = 3093459404U;
    s3 = 1821928721U ^ h;
    if (s3 < 16)
        s3 = 1821928721U;
}

inline uint32 RGen::trand()
{
    s1 = ((s1 & 0xFFFFFFFEU) << 12) ^ (((s1 << 13) ^ s1) >> 19);
    s2 = ((s2 & 0xFFFFFFF8U) << 4) ^ (((s2 << 2) ^ s2) >> 25);
    s3 = ((s3 & 0xFFFFFFF0U) << 17) ^ (((s3 << 3) ^ s3) >> 11);
    return s1 ^ s2 ^ s3;
}

inline double RGen::drand()
{
    const uint64 bits = (uint64(0x41300000U) << 32) | uint64(trand());
    return std::bit_cast<double>(bits) - 1048576.0;
}

inline float RGen::frand()
{
    return std::bit_cast<float>(0x3F800000U | (trand() >> 9)) - 1.f;
}

inline float RGen::frand2()
{
    return std::bit_cast<float>(0x40000000U | (trand() >> 9)) - 3.f;
}

inline float RGen::frand8()
{
    return std::bit_cast<float>(0x3E800000U | (trand() >> 9)) - 0.375f;
}

inline float RGen::fcoin()
{
    return std::bit_cast<float>(0x3F800000U | (trand() & 0x80000000U));
}

inline float RGen::flinrand()
{
    const float a = frand();
    const float b = frand();
    return a < b ? a : b;
}

inline float RGen::fbilinrand()
{
    const float a = frand();
    const float b = frand();
    return a - b;
}

inline float RGen::fsum3rand()
{
    const float a = frand();
    const float b = frand();
    const float c = frand();
    const float sum = (a + b) + c;
    return static_cast<float>((static_cast<double>(sum) - 1.5) * 0.666666667);
}

inline int32 RGen::irand(int32 inScale)
{
    return static_cast<int32>(std::floor(inScale * drand()));
}

inline int32 RGen::irand2(int32 inScale)
{
    const double range = 2.0 * inScale + 1.0;
    return static_cast<int32>(std::floor(range * drand() - inScale));
}

inline double RGen::exprandrng(double inLo, double inHi)
{
    return inLo * std::exp(std::log(inHi / inLo) * drand());
}
