#pragma once

// Readers of the configuration records carried by a SyncConfig message, from the text
// (`de_json_...`) and from a held value (`de_buffered_...`); both give the same result for
// the same content, except that a held value counts all its nesting against the budget.
//
// The records are read tolerantly: a missing member, or one whose value cannot be read as
// its type, takes its empty value. Only malformed text, a member given twice, a record that
// is neither an object nor an array, an array longer than the record, or a proxy entry that is
// neither null, an object nor an array rejects the content.

#include <optional>
#include <utility>

#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/json/buffered_value.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"

namespace trov_common::json {

using ConfigPair = std::pair<config::Config, config::Config2>;

// An optional proxy record: null, an object of "proxy", "username" and "password", or an
// array of at most those three; a member that is not a string reads as empty.
DecodeResult<std::optional<config::Socks5Server>> de_json_opt_socks5_server(Reader& reader);
// The next element of an open array as an optional proxy record into `out`; false at "]".
DecodeResult<bool> de_json_seq_opt_socks5_server(Reader& reader, Seq& seq,
                                                 std::optional<config::Socks5Server>& out);
// A proxy record from a held object or array.
DecodeResult<config::Socks5Server> de_buffered_socks5_server(const BufferedValue& value);
// An optional proxy record from a held value: null gives none.
DecodeResult<std::optional<config::Socks5Server>> de_buffered_opt_socks5_server(
    const BufferedValue& value);

// The two records of a SyncConfig content, from just inside its "[" up to the second record.
DecodeResult<ConfigPair> de_json_config_pair(Reader& reader);
// The two records from a held array of exactly two elements.
DecodeResult<ConfigPair> de_buffered_config_pair(const BufferedValue& value);

// A SyncConfig content: null (none, a pull) or [Config, Config2] with nothing after.
DecodeResult<std::optional<ConfigPair>> de_json_sync_config(Reader& reader);
// The held counterpart of de_json_sync_config.
DecodeResult<std::optional<ConfigPair>> de_buffered_sync_config(const BufferedValue& value);

}  // namespace trov_common::json
