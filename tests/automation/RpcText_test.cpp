/*
 * Checks the helpers between JSON requests and the program's byte strings: conversion between
 * single bytes and UTF-8, a nesting check on raw text, and readers that fetch one typed parameter
 * or throw TControlError. They are plain functions, so no server or store is set up.
 */
#include "automation/RpcText.h"

#include <gtest/gtest.h>

#include <string>

#include "automation/RpcParams.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(RpcText, EveryByteGoesOutAndComesBack) {
  // Built byte by byte because it contains a zero byte, which would end a C string.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string wire = BytesToSocketText(all);
  EXPECT_EQ(json::parse(json(wire).dump()).get<std::string>(), wire);  // valid UTF-8 for the JSON library
  EXPECT_EQ(SocketTextToBytes(wire), all);
  // E9 is split into its top two bits (3) and low six bits (29 hex), giving C0 + 3 = C3 and 80 +
  // 29 = A9.
  EXPECT_EQ(BytesToSocketText("caf\xe9"), "caf\xc3\xa9");  // U+00E9, built by hand
  EXPECT_EQ(SocketTextToBytes("caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(SocketTextToBytes("\xe2\x82\xac"), "\xe2\x82\xac");  // the euro sign has no byte: kept as UTF-8
}

TEST(RpcText, ConvertsStringValuesOfNestedValues) {
  json v = {{"Groupname", "gr\xc3\xbc\xc3\x9f"}, {"list", {1, "\xc3\xa4", {{"k", "\xc3\xb6"}}}}};
  // Works in place and goes down through arrays and objects.
  SocketTextsToBytes(v);
  EXPECT_EQ(v["Groupname"], "gr\xfc\xdf");
  EXPECT_EQ(v["list"][1], "\xe4");
  EXPECT_EQ(v["list"][2]["k"], "\xf6");
  BytesToSocketTexts(v);
  EXPECT_EQ(v["list"][2]["k"], "\xc3\xb6");
}

TEST(RpcText, NestingDepth) {
  struct Row {
    std::string text;
    int max;
    bool deeper;
  };
  // Objects and arrays count alike, and the limit itself is allowed: the first row reaches depth 2
  // and passes, the second reaches 3. The text need not be complete JSON.
  const Row rows[] = {
      {R"({"a":[1,2]})", 2, false},
      {R"({"a":[[1]]})", 2, true},
      {R"({"a":"[[[[[[["})", 1, false},  // brackets in strings do not count
      {R"({"a":"\"[[[["})", 1, false},   // nor after an escaped quote
      {R"({"a":"\\"}[[)", 2, false},     // an escaped backslash ends the escape
      {R"({"a":"\\"}[[[)", 2, true},
      {std::string(64, '[') + std::string(64, ']'), 64, false},
      {std::string(65, '['), 64, true},
      {std::string(100000, '{'), 64, true},
      {"]]]]][", 1, false},  // stray closers do not go below zero
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    EXPECT_EQ(JsonNestsDeeperThan(r.text, r.max), r.deeper);
  }
}

TEST(RpcParams, Table) {
  const json p = {5, "-7", "x", true, 4294967296LL, "12a", "", 0, "-1", 2.5};
  EXPECT_EQ(RpcIntParam(p, 0, "a"), 5);
  EXPECT_EQ(RpcIntParam(p, 1, "a"), -7);
  // These are "x", true, 2 to the 32nd, "12a", the empty text and 2.5: text must be a whole number
  // throughout.
  for (size_t bad : {2u, 3u, 4u, 5u, 6u, 9u}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RpcIntParam(p, bad, "a"), TControlError);
  }
  EXPECT_THROW(RpcIntParam(p, 10, "a"), TControlError);  // missing
  EXPECT_EQ(RpcTextParam(p, 2, "a"), "x");
  // A number is accepted as text, but a boolean is not.
  EXPECT_EQ(RpcTextParam(p, 0, "a"), "5");
  EXPECT_THROW(RpcTextParam(p, 3, "a"), TControlError);
  EXPECT_TRUE(RpcBoolParam(p, 3, "a"));
  EXPECT_FALSE(RpcBoolParam(p, 7, "a"));
  // Whole numbers count as booleans, also as text: 0 is false, "-1" is true.
  EXPECT_TRUE(RpcBoolParam(p, 8, "a"));
  EXPECT_THROW(RpcBoolParam(p, 2, "a"), TControlError);
  EXPECT_THROW(RpcBoolParam(p, 9, "a"), TControlError);
  const json named = {{"Msg", 3}};
  // With an object the name selects the value and the position is not used.
  EXPECT_EQ(RpcIntParam(named, 0, "Msg"), 3);
  EXPECT_FALSE(RpcHasParam(named, 0, "Param"));
}

}  // namespace
}  // namespace tolvane
