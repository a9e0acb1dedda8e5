/*
 * Checks the attachment records in three ways: which field values count as valid, which JSON texts
 * decode into each record, and what the decoded and written forms contain. The validity table
 * changes one field of a good attachment at a time. The decoding table sends each text through
 * decodes(), which picks the parser for its kind of record and reduces the result to yes or no.
 * The last tests then look at the values themselves, and at the two key orders in which an
 * attachment is written.
 */
#include "src/global_chat/attachments/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace corvend_remote::global_chat::attachments {
namespace {

using trov_common::json::ErrorKind;
using trov_common::json::Reader;

// The validity table repeats this UUID in other spellings, so the rows for ids differ in form and
// not in value, apart from the malformed ones.
constexpr char kId[] = "0f8e2b6a-3c1d-4e5f-9a7b-112233445566";

// The starting point for each validity row. The values follow the order of the fields: id, name,
// size, source, modified_ms. It must stay valid itself, or the rows that expect a refusal would
// pass for the wrong reason.
Attachment valid() { return Attachment{kId, "report.pdf", 10, "dev-1", 7}; }

// A row changes one field through its function, so the expected answer depends on that field
// alone.
struct ValidityCase {
  const char* label;
  std::function<void(Attachment&)> change;
  bool valid;
};

// gtest finds this by argument type and prints the label when a row fails; without it the row
// would be shown as raw bytes.
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.label; }

class AttachmentValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// Works on a fresh attachment for each row, so no change carries over to the next.
TEST_P(AttachmentValidityTest, ChecksIdSizeNameAndSource) {
  Attachment a = valid();
  GetParam().change(a);
  EXPECT_EQ(is_valid_attachment(a), GetParam().valid);
}

// Counts pieces and not bytes: the three-byte euro sign repeated 341 times gives 1,023 bytes. Zero
// or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Lengths count bytes: 341 euro signs and "x" make 1,024 and pass, one byte more fails. An id may
// be hyphenated, plain, braced or a URN, but braces and the URN prefix need the hyphens. A name
// must not be able to act as a path, so dots alone, up to two, and both slashes are refused; a
// source may contain slashes. Control characters are refused in both, also the two-byte ones from
// C2 80 to C2 9F, while C2 A0, the no-break space, passes.
INSTANTIATE_TEST_SUITE_P(
    Records, AttachmentValidityTest,
    ::testing::Values(
        ValidityCase{"Valid", [](Attachment&) {}, true},
        ValidityCase{"IdUpperCase",
                     [](Attachment& a) { a.id = "0F8E2B6A-3C1D-4E5F-9A7B-112233445566"; }, true},
        ValidityCase{"IdPlain", [](Attachment& a) { a.id = "0f8e2b6a3c1d4e5f9a7b112233445566"; },
                     true},
        ValidityCase{"IdBraced",
                     [](Attachment& a) { a.id = "{0f8e2b6a-3c1d-4e5f-9a7b-112233445566}"; }, true},
        ValidityCase{"IdUrn",
                     [](Attachment& a) { a.id = "urn:uuid:0f8e2b6a-3c1d-4e5f-9a7b-112233445566"; },
                     true},
        ValidityCase{"IdUrnPlain",
                     [](Attachment& a) { a.id = "urn:uuid:0f8e2b6a3c1d4e5f9a7b112233445566"; },
                     false},
        ValidityCase{"IdBracedPlain",
                     [](Attachment& a) { a.id = "{0f8e2b6a3c1d4e5f9a7b112233445566}"; }, false},
        ValidityCase{"IdMisplacedHyphen",
                     [](Attachment& a) { a.id = "0f8e2b6a3-c1d-4e5f-9a7b-112233445566"; }, false},
        ValidityCase{"IdNotHex",
                     [](Attachment& a) { a.id = "0f8e2b6a-3c1d-4e5f-9a7b-11223344556g"; }, false},
        ValidityCase{"IdEmpty", [](Attachment& a) { a.id = ""; }, false},
        ValidityCase{"Size16GiB", [](Attachment& a) { a.size = kMaxFileSize; }, true},
        ValidityCase{"SizeOneMore", [](Attachment& a) { a.size = kMaxFileSize + 1; }, false},
        ValidityCase{"Name1024MultiByte",
                     [](Attachment& a) { a.name = repeat("\xe2\x82\xac", 341) + "x"; }, true},
        ValidityCase{"Name1025", [](Attachment& a) { a.name = repeat("\xe2\x82\xac", 341) + "xy"; },
                     false},
        ValidityCase{"NameEmpty", [](Attachment& a) { a.name = ""; }, false},
        ValidityCase{"NameDot", [](Attachment& a) { a.name = "."; }, false},
        ValidityCase{"NameDotDot", [](Attachment& a) { a.name = ".."; }, false},
        ValidityCase{"NameThreeDots", [](Attachment& a) { a.name = "..."; }, true},
        ValidityCase{"NameSlash", [](Attachment& a) { a.name = "a/b"; }, false},
        ValidityCase{"NameBackslash", [](Attachment& a) { a.name = "a\\b"; }, false},
        ValidityCase{"NameNul", [](Attachment& a) { a.name = std::string("a\0b", 3); }, false},
        ValidityCase{"NameUnitSeparator", [](Attachment& a) { a.name = "a\x1f"; }, false},
        ValidityCase{"NameDel", [](Attachment& a) { a.name = "a\x7f"; }, false},
        ValidityCase{"NameNextLine", [](Attachment& a) { a.name = "a\xc2\x85"; }, false},
        ValidityCase{"NameC1Last", [](Attachment& a) { a.name = "a\xc2\x9f"; }, false},
        ValidityCase{"NameNoBreakSpace", [](Attachment& a) { a.name = "a\xc2\xa0"; }, true},
        ValidityCase{"SourceEmpty", [](Attachment& a) { a.source = ""; }, false},
        ValidityCase{"Source256", [](Attachment& a) { a.source = std::string(256, 's'); }, true},
        ValidityCase{"Source257", [](Attachment& a) { a.source = std::string(257, 's'); }, false},
        ValidityCase{"SourceSlashAllowed", [](Attachment& a) { a.source = "a/b\\c"; }, true},
        ValidityCase{"SourceControl", [](Attachment& a) { a.source = "a\n"; }, false},
        ValidityCase{"SourceC1", [](Attachment& a) { a.source = "\xc2\x80"; }, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- Decoding

enum class Reads { kAttachment, kRegistry, kSelected, kFiles, kOperation };

// One text and whether it decodes as the record named by reads. The check covers form only: "i" is
// accepted as an id here although is_valid_attachment would refuse it.
struct DecodeCase {
  const char* label;
  Reads reads;
  std::string text;
  bool ok;
};

// Keeps long JSON texts out of the test's printed parameter; the text itself is printed by the
// assertion on failure.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class RecordDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Attachments and registries are read straight from the text, the other records from a value
// parsed first. This decides what a repeated key does: the direct readers refuse it, while in a
// parsed value the last one wins. Text that fails to parse and a value of the wrong shape both
// give false.
bool decodes(Reads reads, const std::string& text) {
  if (reads == Reads::kAttachment) {
    auto r = Reader::open(text);
    if (!r) return false;
    auto a = read_attachment(*r);
    // The record alone is not enough; finish() must succeed on the reader as well before the text
    // counts as decoded.
    return a && r->finish();
  }
  // The registry parser takes the whole text itself. Unknown keys are allowed here, both beside
  // "offers" and inside an offer, unlike in an attachment.
  if (reads == Reads::kRegistry) return parse_registry(text).has_value();
  auto value = parse_request_value(text);
  if (!value) return false;
  if (reads == Reads::kSelected) return selected_file_from_value(*value).has_value();
  if (reads == Reads::kFiles) return files_from_value(*value).has_value();
  // Reached for kOperation only, so a new kind of record needs its own branch above or it would be
  // parsed as an operation.
  return parse_operation(*value).has_value();
}

TEST_P(RecordDecodeTest, DecodesAsEachRecordSays) {
  EXPECT_EQ(decodes(GetParam().reads, GetParam().text), GetParam().ok) << GetParam().text;
}

// Ends in its closing brace with no space after it, because rows cut off the last character and
// add another key: the text without "}" plus ,"x":0} makes an object with six keys.
const std::string kAtt =
    std::string(R"({"id":")") + kId + R"(","name":"a","size":1,"source":"s","modified_ms":2})";
// Must stay below kAtt: both are built at start-up in the order they are written, and this one
// copies the other. Rows cut its last brace in the same way.
const std::string kOffer =
    R"({"attachment":)" + kAtt + R"(,"path":"/p/a","modified_ns":2000000,"identity":"1:2"})";

// Most records also decode from an array with the fields in order, and a missing element is an
// error. Whole numbers must be written plainly: a sign, exponent, fraction or leading zero is
// refused. An offer's modified_ns goes up to 2^128 - 1, the number ending in 455, and 456 is too
// large; a selected file's stops at 2^64 - 1. Extra keys are refused in stat requests but ignored
// for share_clipboard. The last row nests 200 arrays to go beyond the depth that parsing allows.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordDecodeTest,
    ::testing::Values(
        DecodeCase{"Attachment", Reads::kAttachment, kAtt, true},
        DecodeCase{"AttachmentArray", Reads::kAttachment, R"(["i","a",1,"s",2])", true},
        DecodeCase{"AttachmentShortArray", Reads::kAttachment, R"(["i","a",1,"s"])", false},
        DecodeCase{"AttachmentSixthKey", Reads::kAttachment,
                   kAtt.substr(0, kAtt.size() - 1) + R"(,"x":0})", false},
        DecodeCase{"AttachmentRepeatedKey", Reads::kAttachment,
                   kAtt.substr(0, kAtt.size() - 1) + R"(,"size":3})", false},
        DecodeCase{"AttachmentNegativeSize", Reads::kAttachment,
                   R"({"id":"i","name":"a","size":-1,"source":"s","modified_ms":2})", false},
        DecodeCase{"AttachmentExponentSize", Reads::kAttachment,
                   R"({"id":"i","name":"a","size":1e3,"source":"s","modified_ms":2})", false},
        DecodeCase{"Registry", Reads::kRegistry, R"({"offers":{"k":)" + kOffer + "}}", true},
        DecodeCase{"RegistryEmpty", Reads::kRegistry, R"({"offers":{}})", true},
        DecodeCase{
            "RegistryExtraKeys", Reads::kRegistry,
            R"({"v":2,"offers":{"k":)" + kOffer.substr(0, kOffer.size() - 1) + R"(,"extra":[1]}}})",
            true},
        DecodeCase{"RegistryRepeatedOffer", Reads::kRegistry,
                   R"({"offers":{"k":)" + kOffer + R"(,"k":)" + kOffer + "}}", false},
        DecodeCase{"RegistryMissingOffers", Reads::kRegistry, R"({})", false},
        DecodeCase{"OfferFullU128", Reads::kRegistry,
                   R"({"offers":{"k":{"attachment":)" + kAtt +
                       R"(,"path":"/a","modified_ns":340282366920938463463374607431768211455,)"
                       R"("identity":"1:2"}}})",
                   true},
        DecodeCase{"OfferPastU128", Reads::kRegistry,
                   R"({"offers":{"k":{"attachment":)" + kAtt +
                       R"(,"path":"/a","modified_ns":340282366920938463463374607431768211456,)"
                       R"("identity":"1:2"}}})",
                   false},
        DecodeCase{"OfferLeadingZero", Reads::kRegistry,
                   R"({"offers":{"k":{"attachment":)" + kAtt +
                       R"(,"path":"/a","modified_ns":01,"identity":"1:2"}}})",
                   false},
        DecodeCase{"OfferFraction", Reads::kRegistry,
                   R"({"offers":{"k":{"attachment":)" + kAtt +
                       R"(,"path":"/a","modified_ns":1.0,"identity":"1:2"}}})",
                   false},
        DecodeCase{"Selected", Reads::kSelected,
                   R"({"path":"/a","name":"a","size":1,"modified_ns":18446744073709551615,)"
                   R"("identity":"1:2"})",
                   true},
        DecodeCase{"SelectedLastRepeatWins", Reads::kSelected,
                   R"({"path":1,"path":"/a","name":"a","size":1,"modified_ns":2,"identity":"1:2"})",
                   true},
        DecodeCase{"SelectedPast64Bits", Reads::kSelected,
                   R"({"path":"/a","name":"a","size":1,"modified_ns":18446744073709551616,)"
                   R"("identity":"1:2"})",
                   false},
        DecodeCase{"SelectedExtraKey", Reads::kSelected,
                   R"({"path":"/a","name":"a","size":1,"modified_ns":2,"identity":"1:2","x":1})",
                   false},
        DecodeCase{"SelectedArray", Reads::kSelected, R"(["/a","a",1,2,"1:2"])", true},
        DecodeCase{"Files", Reads::kFiles, R"({"paths":["/a","/b"]})", true},
        DecodeCase{"FilesArray", Reads::kFiles, R"([["/a"]])", true},
        DecodeCase{"FilesExtraKey", Reads::kFiles, R"({"paths":[],"x":1})", false},
        DecodeCase{"FilesNotStrings", Reads::kFiles, R"({"paths":[1]})", false},
        DecodeCase{"Stat", Reads::kOperation, R"({"step":"stat","id":"i"})", true},
        DecodeCase{"StatExtraKey", Reads::kOperation, R"({"step":"stat","id":"i","x":1})", false},
        DecodeCase{"StatArray", Reads::kOperation, R"(["stat","i"])", true},
        DecodeCase{"Read", Reads::kOperation,
                   R"({"step":"read","id":"i","offset":0,"length":65536})", true},
        DecodeCase{"ReadWithoutOffset", Reads::kOperation, R"({"step":"read","id":"i","length":1})",
                   false},
        DecodeCase{"ReadArray", Reads::kOperation, R"(["read","i",1,2])", true},
        DecodeCase{"ShareClipboardExtraKey", Reads::kOperation,
                   R"({"step":"share_clipboard","x":1})", true},
        DecodeCase{"UnknownStep", Reads::kOperation, R"({"step":"write"})", false},
        DecodeCase{"MissingStep", Reads::kOperation, R"({"id":"i"})", false},
        DecodeCase{"NotARecord", Reads::kOperation, R"("stat")", false},
        DecodeCase{"DeeperThanTheBudget", Reads::kOperation,
                   std::string(200, '[') + std::string(200, ']'), false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The table above only says that a text decodes; here each value must also arrive in the right
// field.
TEST(RecordValuesTest, ReadsTheFieldValues) {
  auto registry = parse_registry(R"({"offers":{"k":)" + kOffer + "}}");
  ASSERT_TRUE(registry);
  // at() throws if the key is absent, so a lost offer fails the test instead of being created
  // empty.
  const Offer& offer = registry->offers.at("k");
  EXPECT_EQ(offer.attachment, (Attachment{kId, "a", 1, "s", 2}));
  EXPECT_EQ(offer.path, "/p/a");
  EXPECT_TRUE(offer.modified_ns == 2000000);
  EXPECT_EQ(offer.identity, "1:2");

  // In the array form the position alone gives the meaning: step, id, offset, length. Offset 5 and
  // length 7 differ so that swapping them would be noticed.
  auto op = parse_operation(*parse_request_value(R"(["read","i",5,7])"));
  ASSERT_TRUE(op);
  EXPECT_EQ(std::get<ReadOperation>(*op), (ReadOperation{"i", 5, 7}));
  // The first path is a number, which would be refused if it were the one used; the second
  // replaces it before the record is read.
  auto selected = selected_file_from_value(*parse_request_value(
      R"({"path":1,"path":"/a","name":"n","size":3,"modified_ns":4,"identity":"5:6"})"));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->path, "/a");
}

// The same attachment is written in two ways. The JSON value sorts its keys, which puts
// modified_ms second, while the appending writer keeps the order of the fields and puts it last.
// Code that compares stored text depends on which one wrote it.
TEST(RecordValuesTest, AttachmentValueSortsItsKeys) {
  EXPECT_EQ(attachment_to_json(valid()).dump(),
            std::string(R"({"id":")") + kId +
                R"(","modified_ms":7,"name":"report.pdf","size":10,"source":"dev-1"})");
  std::string declared;
  // Adds to the end of the string it is given, so the test starts from an empty one to see just
  // the attachment.
  append_attachment_json(declared, valid());
  EXPECT_EQ(declared, std::string(R"({"id":")") + kId +
                          R"(","name":"report.pdf","size":10,"source":"dev-1","modified_ms":7})");
}

}  // namespace
}  // namespace corvend_remote::global_chat::attachments
