// The operator units' vector kernels through the real server program: each
// family's definition goes out with "/d_recv" over UDP, one operator unit per
// case writes its first sample through A2K to a control bus, and the client
// reads the buses back. Blocks of 64 run the unrolled kernels, blocks of 128
// the 16-sample ones; several expected values are those only the kernels give
// (a NaN that wins a maximum, a zero base's negated power, a negative bound).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using qxgf::kAudio;
using qxgf::kControl;
using qxgf::U;

namespace operator_kernels_test {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Operator indices of the binary operator unit.
enum Op : int {
    kAdd = 0, kSub = 1, kMul = 2, kDiv = 4, kEq = 6, kNe = 7, kLt = 8, kGt = 9, kLe = 10, kGe = 11,
    kMin = 12, kMax = 13, kPow = 25, kRing1 = 30, kRing2 = 31, kRing3 = 32, kRing4 = 33,
    kDifSqr = 34, kSumSqr = 35, kSqrSum = 36, kSqrDif = 37, kClip2 = 42,
};

// How an operand reaches the unit: an audio-rate DC, a scalar constant or a
// control-rate control. A DC of either zero writes +0, so a -0 operand is a
// scalar.
enum Kind { A, I, K };

struct Case {
    Op op;
    Kind kindA;
    float a;
    Kind kindB;
    float b;
    float want;
};

// Equal bits, or both NaN: signed zeros count.
bool same(float inWant, float inGot)
{
    if (std::isnan(inWant))
        return std::isnan(inGot);
    uint32_t w, g;
    std::memcpy(&w, &inWant, 4);
    std::memcpy(&g, &inGot, 4);
    return w == g;
}

std::string definition(const std::vector<Case>& inCases)
{
    qxgf::Def def("e2e-kernels");
    std::vector<int8_t> controlOutputs;
    for (const Case& c : inCases) {
        if (c.kindA == K) {
            def.control(c.a);
            controlOutputs.push_back(kControl);
        }
        if (c.kindB == K) {
            def.control(c.b);
            controlOutputs.push_back(kControl);
        }
    }
    const int ctl = controlOutputs.empty() ? -1 : def.unit("Control", kControl, {}, controlOutputs);
    int nextControl = 0;
    const auto operand = [&](Kind inKind, float inValue) {
        switch (inKind) {
        case A:
            return U(def.unit("DC", kAudio, {def.k(inValue)}, {kAudio}));
        case I:
            return def.k(inValue);
        case K:
        default:
            return U(ctl, nextControl++);
        }
    };
    for (size_t i = 0; i < inCases.size(); ++i) {
        const Case& c = inCases[i];
        const qxgf::Input a = operand(c.kindA, c.a);
        const qxgf::Input b = operand(c.kindB, c.b);
        const int op = def.unit("BinaryOpUGen", kAudio, {a, b}, {kAudio}, int16_t(c.op));
        const int k = def.unit("A2K", kControl, {U(op)}, {kControl});
        def.unit("Out", kControl, {def.k(float(i)), U(k)}, {});
    }
    return qxgf::file({def});
}

// Server block length under test.
struct OperatorKernels : ::testing::TestWithParam<int> {
    void check(const std::vector<Case>& inCases)
    {
        e2e::ServerProcess server;
        ASSERT_TRUE(server.start({"-z", std::to_string(GetParam())})) << server.err();
        e2e::UdpClient client;
        const auto ask = [&](const std::string& packet, const std::string& reply) {
            client.send(server.port(), packet);
            auto r = client.receiveAddress(reply, 3000ms);
            return r ? osc_test::parse(*r) : osc_test::Parsed{};
        };
        ASSERT_TRUE(ask(Msg("/d_recv").b(definition(inCases)).bytes(), "/done").ok) << server.err();
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done").ok);
        ASSERT_TRUE(ask(Msg("/s_new").s("e2e-kernels").i(3000).i(0).i(0).bytes(), "/n_go").ok) << server.err();
        ASSERT_TRUE(ask(e2e::syncAfter(0.1), "/synced").ok) << server.err(); // a few dozen blocks

        const int count = int(inCases.size());
        const auto values = ask(Msg("/c_getn").i(0).i(count).bytes(), "/c_setn");
        ASSERT_TRUE(values.ok) << server.err();
        ASSERT_EQ(values.args.size(), size_t(2 + count));
        for (int i = 0; i < count; ++i) {
            const Case& c = inCases[size_t(i)];
            const float got = values.f(size_t(2 + i));
            EXPECT_TRUE(same(c.want, got)) << "case " << i << ": operator " << int(c.op) << " of " << c.a << " and "
                                           << c.b << " gave " << got << ", want " << c.want;
        }
        EXPECT_EQ(server.stop(), 0);
    }
};

TEST_P(OperatorKernels, SumDifferenceProductQuotient)
{
    check({
        {kAdd, A, 1.5f, A, 2.25f, 3.75f},
        {kAdd, I, 2.f, A, 0.5f, 2.5f},
        {kAdd, A, 1.5f, K, -0.f, 1.5f}, // a zero control copies input 0
        {kSub, A, 5.f, I, 1.25f, 3.75f},
        {kSub, K, 1.f, A, 4.f, -3.f},
        {kMul, A, 3.f, K, 0.5f, 1.5f},
        {kMul, A, -3.f, K, 0.f, 0.f}, // a zero control silences: +0, not -0
        {kMul, K, 1.f, A, -2.f, -2.f},
        {kDiv, A, 1.f, A, 0.f, kInf},
        {kDiv, A, 3.f, I, 4.f, 0.75f},
        {kDiv, K, 0.f, A, 0.f, 0.f}, // a zero dividend silences even over zero
    });
}

TEST_P(OperatorKernels, SelectionAndComparison)
{
    check({
        {kMax, A, kNaN, A, 1.f, kNaN}, // input 0 wins whenever a side is NaN
        {kMax, A, 1.f, A, kNaN, 1.f},
        {kMax, I, -0.f, A, 0.f, -0.f}, // and on ties
        {kMin, I, 1.f, A, kNaN, 1.f},
        {kMin, K, 0.5f, A, 2.f, 0.5f},
        {kLt, A, 1.f, K, 2.f, 1.f},
        {kGt, K, 3.f, A, 2.f, 1.f},
        {kLe, A, kNaN, A, kNaN, 0.f},
        {kGe, A, 2.f, I, 2.f, 1.f},
        {kEq, I, -0.f, A, 0.f, 1.f},
        {kNe, I, 1.f, A, kNaN, 1.f},
        {kLt, I, -0.f, A, 0.f, 0.f},
        {kLe, I, -0.f, A, 0.f, 1.f},
    });
}

TEST_P(OperatorKernels, SignedPower)
{
    check({
        {kPow, A, 0.f, A, 0.f, -1.f}, // the strict rule: a zero base is negated
        {kPow, A, -8.f, A, 1.f / 3.f, -2.f},
        {kPow, I, 0.f, A, 2.f, -0.f},
        {kPow, A, 2.f, I, 3.f, 8.f},
        {kPow, A, 10.f, K, 40.f, kInf},
        {kPow, K, 0.f, A, 0.f, 1.f}, // an unchanged control base takes the power itself
        {kPow, K, -2.f, A, 2.f, -4.f},
    });
}

TEST_P(OperatorKernels, RingModulationAndSquares)
{
    check({
        {kRing1, A, 2.f, A, 3.f, 8.f},
        {kRing2, I, 2.f, A, 3.f, 11.f},
        {kRing3, A, 2.f, I, 3.f, 12.f},
        {kRing4, A, 2.f, A, 3.f, -6.f},
        {kRing1, A, 2.f, K, 3.f, 8.f}, // plain loop for a control operand
        {kSumSqr, A, 3.f, K, 4.f, 25.f},
        {kDifSqr, K, 3.f, A, 4.f, -7.f},
        {kSqrSum, A, 1.f, A, 2.f, 9.f},
        {kSqrDif, A, 1.f, I, 4.f, 9.f},
    });
}

TEST_P(OperatorKernels, TwoSidedClipping)
{
    check({
        {kClip2, A, 5.f, A, 1.f, 1.f},
        {kClip2, A, -3.f, A, 1.f, -1.f},
        {kClip2, A, 5.f, I, -1.f, 1.f}, // a negative bound gives its negation
        {kClip2, A, kNaN, A, 1.f, -1.f},
        {kClip2, A, 0.5f, K, 0.f, 0.f},
        {kClip2, K, 2.f, A, 1.f, 1.f},
        {kClip2, I, 0.25f, A, 1.f, 0.25f},
    });
}

INSTANTIATE_TEST_SUITE_P(Blocks, OperatorKernels, ::testing::Values(64, 128),
                         [](const ::testing::TestParamInfo<int>& inInfo) {
                             return "block" + std::to_string(inInfo.param);
                         });

} // namespace

}  // namespace operator_kernels_test
