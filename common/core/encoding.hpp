#pragma once
// Canonical text forms of bytes. Writers have exactly one output for each
// input and readers accept only what the writers (or, for base64, the ordinary
// padded/unpadded web forms) produce, so an encoded value never has two texts.
//   hex        lower-case; read strictly lower-case, or either case on request
//   base64     standard alphabet, written with "=" padding, read with or without
//   base64url  URL alphabet, written without padding, read with or without
//   base32     RFC 4648 alphabet, upper-case, unpadded both ways
// Readers refuse a wrong alphabet, impossible lengths and non-zero leftover bits.
// Errors: "HEX_INVALID: ...", "BASE64_INVALID: ...", "BASE32_INVALID: ...".
#include <string>
#include <string_view>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel {

enum class HexCase : unsigned char { lower, either };

std::string hex_encode(ByteView data);
inline std::string hex_encode(const SecretBytes& data) { return hex_encode(data.view()); }
SecretString hex_encode_secret(ByteView data);
Result<Bytes> hex_decode(std::string_view text, HexCase accept = HexCase::lower);
Result<SecretBytes> hex_decode_secret(std::string_view text, HexCase accept = HexCase::lower);

std::string base64_encode(ByteView data);
SecretString base64_encode_secret(ByteView data);
Result<Bytes> base64_decode(std::string_view text);
Result<SecretBytes> base64_decode_secret(std::string_view text);

std::string base64url_encode(ByteView data);
SecretString base64url_encode_secret(ByteView data);
Result<Bytes> base64url_decode(std::string_view text);
Result<SecretBytes> base64url_decode_secret(std::string_view text);

std::string base32_encode(ByteView data);
SecretString base32_encode_secret(ByteView data);
Result<Bytes> base32_decode(std::string_view text);
Result<SecretBytes> base32_decode_secret(std::string_view text);

}  // namespace quorvel
