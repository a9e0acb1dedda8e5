/*
 * Pins the names and index order of the message union, its nested unions and their enums against
 * lists written out by hand, then checks how input keys and cursors compare. A name's position in
 * a list is the index demanded of it, so lookup by name, lookup by index and the discriminant text
 * are all held to the same order. The two long lists stand at file level and serve several tests;
 * the short nested ones sit inside the test that uses them. Renaming, inserting or moving an
 * alternative fails here even when everything still compiles.
 */
#include "src/ipc/data/data.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/data/input_key.h"
#include "src/ipc/data/nested_types.h"

namespace corvend_remote::ipc {
namespace {

using Names = std::vector<std::string_view>;

// Copies a table of names into a vector, so that tables of different array types and lengths can
// be compared with one EXPECT_EQ. Only the views are copied; the characters stay where the source
// table has them.
template <class Array>
Names to_names(const Array& a) {
  return Names(a.begin(), a.end());
}

// The position of an entry is its expected variant index: AccountAccessRevoke is 0, Options 13,
// ControlPermissionsRemoteModify 61. A new kind needs its name at the same place as its
// alternative in Data, and the checks on 62 below have to move with it.
const Names kKinds = {"AccountAccessRevoke",
                      "GlobalChat",
                      "Login",
                      "ChatMessage",
                      "SwitchPermission",
                      "SystemInfo",
                      "ClickTime",
                      "MouseMoveTime",
                      "Authorize",
                      "Close",
                      "UserSid",
                      "OnlineStatus",
                      "Config",
                      "Options",
                      "NatType",
                      "ConfirmedKey",
                      "RawMessage",
                      "Socks",
                      "FS",
                      "Test",
                      "SyncConfig",
                      "ClipboardFileEnabled",
                      "PrivacyModeState",
                      "TestRendezvousServer",
                      "Deployed",
                      "Keyboard",
                      "KeyboardResponse",
                      "Mouse",
                      "Control",
                      "Theme",
                      "Language",
                      "Empty",
                      "Disconnected",
                      "DataPortableService",
                      "SwitchSidesRequest",
                      "SwitchSidesUuid",
                      "SwitchSidesBack",
                      "UrlLink",
                      "VoiceCallIncoming",
                      "StartVoiceCall",
                      "VoiceCallResponse",
                      "CloseVoiceCall",
                      "FileTransferLog",
                      "CmErr",
                      "ReadJobInitResult",
                      "FileBlockFromCM",
                      "FileReadDone",
                      "FileReadError",
                      "FileDigestFromCM",
                      "AllFilesResult",
                      "CheckHwcodec",
                      "VideoConnCount",
                      "WaylandScreencastRestoreToken",
                      "HwCodecConfig",
                      "RemoveTrustedDevices",
                      "ClearTrustedDevices",
                      "InstallOption",
                      "ControllingSessionCount",
                      "SocksWs",
                      "HasNoActiveConns",
                      "Whiteboard",
                      "ControlPermissionsRemoteModify"};

// This list must not be sorted: each position is compared with the numeric value of the
// enumerator. F10 to F12 stand before F2, the later rows follow no alphabet, and Layout and Raw
// come last at 80 and 81.
const Names kInputKeys = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw"};

TEST(DataKindTest, NamesInIndexOrder) {
  // Stops the test when the list itself gained or lost an entry, because the loop below takes its
  // bound from it.
  ASSERT_EQ(kKinds.size(), 62u);
  EXPECT_EQ(to_names(variant_names<Data>()), kKinds);
  // Each index is checked in both directions. For i = 9 the name must be "Close", and looking up
  // "Close" must give 9 again.
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    EXPECT_EQ(data_kind_name(i), kKinds[i]);
    EXPECT_EQ(data_kind_from_name(kKinds[i]), i) << kKinds[i];
  }
  // 62 is one past the last index; the lookup answers with an empty name there.
  EXPECT_EQ(data_kind_name(62), "");
}

// The list holds near misses of real names: other case, a space at either end, a letter too few or
// too many. The index in decimal is refused too, and so is "Discriminant(9)", although that is the
// text data_discriminant gives for Close.
TEST(DataKindTest, NameLookupIsExact) {
  for (std::string_view name :
       {"", "close", "Close ", " Close", "Clos", "CloseX", "SYNCCONFIG", "Discriminant(9)", "9"}) {
    EXPECT_FALSE(data_kind_from_name(name).has_value()) << '"' << name << '"';
  }
}

// Samples both ends of the union and several places between them. Default-constructed messages are
// enough, as the expected results follow from the index alone.
TEST(DataKindTest, IndexAndDiscriminantOfValues) {
  const struct {
    Data message;
    std::size_t index;
  } cases[] = {
      {msg::AccountAccessRevoke{}, 0},
      {msg::Options{}, 13},
      {msg::SyncConfig{}, 20},
      {msg::PrivacyModeState{}, 22},
      {msg::DataPortableService{}, 33},
      {msg::FileBlockFromCM{}, 45},
      {msg::ControllingSessionCount{}, 57},
      {msg::ControlPermissionsRemoteModify{}, 61},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_kind_index(c.message), c.index);
    EXPECT_EQ(data_kind_name(c.message), kKinds[c.index]);
    // For msg::SyncConfig at index 20 the text must be "Discriminant(20)", with the number in
    // plain decimal.
    EXPECT_EQ(data_discriminant(c.message), "Discriminant(" + std::to_string(c.index) + ")");
  }
}

// Walks the indexes upward, so the collected names come out in index order and the expected list
// has to be in that order too, from Authorize (8) to ClearTrustedDevices (55). Comparing whole
// lists catches a unit kind that gained content as well as a kind that lost its own.
TEST(DataKindTest, ExactlyTheTwelveUnitKindsHaveNoContent) {
  const Names units = {
      "Authorize",         "Close",          "Test",         "TestRendezvousServer",
      "Deployed",          "Empty",          "Disconnected", "SwitchSidesBack",
      "VoiceCallIncoming", "StartVoiceCall", "CheckHwcodec", "ClearTrustedDevices"};
  Names without_content;
  for (std::size_t i = 0; i < kDataKindCount; ++i) {
    if (!data_kind_has_content(i)) without_content.push_back(data_kind_name(i));
  }
  EXPECT_EQ(without_content, units);
}

// Compares whole tables, so a missing, extra or moved name fails just as a misspelt one does.
// Unions are read through variant_names and plain enums through EnumNames.
TEST(NestedNamesTest, VariantAndEnumTablesInIndexOrder) {
  const struct {
    // Printed when a row fails, since one loop runs through all the rows.
    const char* type;
    Names actual;
    Names expected;
  } cases[] = {
      {"FS",
       to_names(variant_names<FS>()),
       {"ReadEmptyDirs", "ReadDir", "RemoveDir", "RemoveFile", "CreateDir", "NewWrite",
        "CancelWrite", "WriteBlock", "WriteDone", "WriteError", "WriteOffset", "CheckDigest",
        "SendConfirm", "Rename", "ReadFile", "CancelRead", "SendConfirmForRead", "ReadAllFiles"}},
      {"DataKeyboard",
       to_names(variant_names<DataKeyboard>()),
       {"Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"}},
      {"DataKeyboardResponse", to_names(variant_names<DataKeyboardResponse>()), {"GetKeyState"}},
      {"DataMouse",
       to_names(variant_names<DataMouse>()),
       {"MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"}},
      {"PointerButton",
       to_names(EnumNames<PointerButton>::kNames),
       {"Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft",
        "ScrollRight"}},
      {"DataControl", to_names(variant_names<DataControl>()), {"Resolution"}},
      {"DataPortableService",
       to_names(variant_names<DataPortableService>()),
       {"Ping", "Pong", "AuthToken", "AuthResult", "ConnCount", "Mouse", "Pointer", "Key",
        "RequestStart", "WillClose", "CmShowElevation"}},
      {"PrivacyModeState",
       to_names(EnumNames<PrivacyModeState>::kNames),
       {"OffSucceeded", "OffByPeer", "OffUnknown"}},
      {"CustomEvent", to_names(variant_names<CustomEvent>()), {"Cursor", "Clear", "Exit"}},
      {"SwitchUuidAction", to_names(EnumNames<SwitchUuidAction>::kNames), {"Check", "Consume"}},
      {"FileResult", to_names(variant_names<FileResult>()), {"Ok", "Err"}},
      {"InputKey", to_names(EnumNames<InputKeyKind>::kNames), kInputKeys},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.type;
  EXPECT_EQ(kInputKeys.size(), 82u);
}

// Shows that a key kind's numeric value is its place in the list: "Alt" gives 0 and "Raw" gives
// 81, and the lookup by index must return the same kind as the lookup by name.
TEST(NestedNamesTest, EnumLookups) {
  for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
    const auto kind = enum_from_name<InputKeyKind>(kInputKeys[i]);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(kind.has_value()) << kInputKeys[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
    EXPECT_EQ(enum_from_index<InputKeyKind>(i), kind);
  }
  // Matching respects case, and the first index past the end is refused: 82 for the keys, 3 for
  // the three privacy states.
  EXPECT_FALSE(enum_from_name<InputKeyKind>("alt").has_value());
  EXPECT_FALSE(enum_from_index<InputKeyKind>(82).has_value());
  EXPECT_EQ(enum_from_name<SwitchUuidAction>("Consume"), SwitchUuidAction::Consume);
  EXPECT_FALSE(enum_from_index<PrivacyModeState>(3).has_value());
  // ReadAllFiles is the last of the 18 names of FS, hence 17.
  EXPECT_EQ(variant_index_from_name<FS>("ReadAllFiles"), 17u);
  EXPECT_FALSE(variant_index_from_name<DataMouse>("refresh").has_value());
}

// A key carries a character and a number beside its kind, but the character counts only for Layout
// and the number only for Raw. Were the unused field compared as well, two keys with the same
// meaning would differ by leftover values.
TEST(InputKeyTest, EqualityLooksOnlyAtTheKindsOwnContent) {
  const InputKey stray_shift{InputKeyKind::Shift, U'x', 7};
  EXPECT_EQ(stray_shift, InputKey::named(InputKeyKind::Shift));
  EXPECT_NE(InputKey::named(InputKeyKind::Shift), InputKey::named(InputKeyKind::RightShift));
  // The 9 sits in the field Layout doesn't use and is ignored; in the Raw check below the same
  // holds for the character z.
  EXPECT_EQ(InputKey::layout(U'a'), (InputKey{InputKeyKind::Layout, U'a', 9}));
  EXPECT_NE(InputKey::layout(U'a'), InputKey::layout(U'b'));
  EXPECT_EQ(InputKey::raw(65), (InputKey{InputKeyKind::Raw, U'z', 65}));
  EXPECT_NE(InputKey::raw(65), InputKey::raw(66));
  // Both contents are zero, so the kind alone has to tell these two apart.
  EXPECT_NE(InputKey::raw(0), InputKey::layout(0));
}

// 0.0f and -0.0f are equal under the floating-point == but differ in the sign bit, so this pair
// tells a comparison of bits from one of numbers. A defaulted operator== over the float members
// would fail here.
TEST(CursorTest, CoordinatesCompareByBits) {
  Cursor a{.x = 0.0f, .y = 1.0f, .argb = 1, .btns = 2, .text = "t"};
  Cursor b = a;
  EXPECT_EQ(a, b);
  b.x = -0.0f;
  EXPECT_NE(a, b);
  // Starts again from a, so that the text is the only difference left.
  b = a;
  b.text = "u";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvend_remote::ipc
