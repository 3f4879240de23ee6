// Conversion of the filters' parameter texts: the standard conversions' forms in the "C" locale.
#include "reconstruction/FilterParameters.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "support/DecimalCommaLocale.h"

namespace {

using filtertest::ExpectGenericError;
namespace filters = iqs::filters;

struct IntCase {
    const char* text;
    int value;
};

TEST(FilterParametersTest, IntegersAsTheStandardConversion) {
    for (const IntCase& k : {IntCase{"42", 42},
                             {"  \t\n7", 7},
                             {"+7", 7},
                             {"-7", -7},
                             {"12abc", 12},
                             {"3.9", 3},
                             {"0x10", 0},
                             {"2147483647", 2147483647},
                             {"-2147483648", -2147483647 - 1}}) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(filters::ParseFilterInt(k.text, "F"), k.value);
    }
    for (const char* text : {"", "abc", " ", "+-3", "++3", "- 3", "-", "+"})
        ExpectGenericError([&] { filters::ParseFilterInt(text, "Filter"); }, "Filter: Invalid parameter!");
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999"})
        ExpectGenericError([&] { filters::ParseFilterInt(text, "Filter"); }, "Filter: Parameter out of range!");
}

struct DoubleCase {
    const char* text;
    double value;
};

TEST(FilterParametersTest, DoublesAsTheStandardConversion) {
    for (const DoubleCase& k : {DoubleCase{"0.02", 0.02},
                                {" 1e3", 1000.0},
                                {"+.5", 0.5},
                                {"-2.5e-1x", -0.25},
                                {"1.5abc", 1.5},
                                {"0x1p3", 8.0},
                                {"-0x10", -16.0},
                                {"0x", 0.0},
                                {"7e", 7.0},
                                {"inf", std::numeric_limits<double>::infinity()},
                                {"-Infinity", -std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(filters::ParseFilterDouble(k.text, "F"), k.value);
    }
    EXPECT_TRUE(std::isnan(filters::ParseFilterDouble("nan", "F")));
    for (const char* text : {"", "abc", ".", "e5", "+-1", " - 1"})
        ExpectGenericError([&] { filters::ParseFilterDouble(text, "SOR"); }, "SOR: Invalid parameter!");
    for (const char* text : {"1e999", "-1e400", "1e-400"})
        ExpectGenericError([&] { filters::ParseFilterDouble(text, "SOR"); }, "SOR: Parameter out of range!");
}

TEST(FilterParametersTest, DecimalPointWhateverTheProcessLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!iqs::test::UseDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << "no locale with a decimal comma";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    const double value = filters::ParseFilterDouble("0.25", "F");
    const double comma = filters::ParseFilterDouble("0,25", "F");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(value, 0.25);
    EXPECT_EQ(comma, 0.0);
}

TEST(FilterParametersTest, HasParametersNeedsEveryName) {
    const iqs::FilterParameterMap parameters{{"it", "1"}, {"rf", "2"}};
    EXPECT_TRUE(filters::HasParameters(parameters, {"it", "rf"}));
    EXPECT_FALSE(filters::HasParameters(parameters, {"it", "rf", "nb"}));
    EXPECT_FALSE(filters::HasParameters(parameters, {"IT"}));
}

}  // namespace
