#pragma once

// Places of the enums and records nested in message contents: the file-system request, the
// keyboard, mouse, control and portable-service unions, the privacy-mode state, the
// whiteboard event and its cursor, and the input key. Each reads its value whole from the
// text or from a held value (when a content that holds it came before its tag), or fails.
//
// Plain functions of their input: no state, callable from any thread.

#include "src/ipc/data/decode_places.h"
#include "src/ipc/data/nested_types.h"

namespace corvend_remote::ipc::decode {

#define CORVEND_NESTED_PLACE(T)                          \
  template <>                                            \
  struct Place<T> {                                      \
    static DecodeResult<T> read(Reader& r);              \
    static DecodeResult<T> held(const BufferedValue& v); \
  }

// "Name" for a key without content, {"Name": null}, {"Layout": one character} or
// {"Raw": a 16-bit code}; a held value may also give {"Name": {}}.
CORVEND_NESTED_PLACE(InputKey);
// Tagged like a union ({"t":"OffByPeer"}), though no state has content.
CORVEND_NESTED_PLACE(PrivacyModeState);
// An object of its five members by name, or an array of the five in order.
CORVEND_NESTED_PLACE(Cursor);
CORVEND_NESTED_PLACE(FS);
CORVEND_NESTED_PLACE(DataKeyboard);
CORVEND_NESTED_PLACE(DataKeyboardResponse);
CORVEND_NESTED_PLACE(DataMouse);
CORVEND_NESTED_PLACE(DataControl);
CORVEND_NESTED_PLACE(DataPortableService);
CORVEND_NESTED_PLACE(CustomEvent);

#undef CORVEND_NESTED_PLACE

}  // namespace corvend_remote::ipc::decode
