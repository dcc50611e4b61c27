// SPDX-License-Identifier: Apache-2.0
#include <string.h>

#include <string>

#include <cutils/properties.h>
#include <gtest/gtest.h>

namespace {

// Checks the property calls against a real store: what a read returns for set, unset and oversized
// values. Each read goes through this helper, which fills the buffer with 'x' first, so a missing
// terminator or an untouched buffer cannot pass for an empty value.
std::string get(const char* key, const char* fallback, int* len = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    memset(value, 'x', sizeof(value));
    int n = property_get(key, value, fallback);
    if (len) *len = n;
    return value;
}

TEST(PropertyTest, UnsetKeyGivesDefaultAndItsLength) {
    int len = -1;
    EXPECT_EQ(get("test.unset", "0", &len), "0");
    EXPECT_EQ(len, 1);
    EXPECT_EQ(get("test.unset", nullptr, &len), "");
    EXPECT_EQ(len, 0);
}

TEST(PropertyTest, SetValueIsReadBackAndCanBeRemoved) {
    ASSERT_EQ(property_set("test.key", "01"), 0);
    int len = -1;
    EXPECT_EQ(get("test.key", "0", &len), "01");
    EXPECT_EQ(len, 2);
    // Storing an empty value is how a key is removed: the next read gives the fallback, not an
    // empty string.
    ASSERT_EQ(property_set("test.key", ""), 0);
    EXPECT_EQ(get("test.key", "0"), "0");
}

TEST(PropertyTest, ValuesAreBoundedByTheValueSize) {
    // One byte of the buffer belongs to the terminator, so this is the longest value that fits;
    // one more character must be refused.
    const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    ASSERT_EQ(property_set("test.key", longest.c_str()), 0);
    EXPECT_EQ(get("test.key", "0"), longest);
    EXPECT_EQ(property_set("test.key", (longest + "v").c_str()), -1);
    EXPECT_EQ(get("test.key", "0"), longest);  // a refused value leaves the old one

    // A default longer than the buffer is cut, never overrun.
    const std::string tooLong(200, 'd');
    int len = -1;
    EXPECT_EQ(get("test.unset", tooLong.c_str(), &len), tooLong.substr(0, PROPERTY_VALUE_MAX - 1));
    EXPECT_EQ(len, PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(property_set("", "1"), -1);
}

}  // namespace
