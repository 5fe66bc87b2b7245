/*
 * Turns minisign key and signature text into fixed-size binary structs, then checks data against
 * them with libsodium. Both parsers trim the text, use the comment prefix to tell file text from
 * base64, unwrap one layer of base64 where needed and hand the result to the same file-text
 * parser. Line counts, decoded sizes and algorithm letters are checked there, so the verifier
 * works on arrays of known size. The verifier compares key ids, then checks the signature over the
 * data and last the one over the comment; the first failure ends it.
 */
#include "crypto/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "support/base64.hpp"

namespace marlix::crypto {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 the first time and 1 on later calls, so each entry point can call this
// without keeping a flag.
bool sodium_ready() {
  return sodium_init() >= 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Line breaks inside a key or signature line are tolerated, as minisign's own reader does.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::string symbols;
  for (const char c : trim(text)) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  const auto bytes = base64::decode_strict(symbols);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The lines are views into `text`, which must outlive them. A final line break adds no empty line,
// but one in the middle does: "a\nb\n" gives 2 lines, "a\n\nb" gives 3.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  const auto bytes = base64_decode(line);
  // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key. The size is tested before the
  // bytes are indexed, and it makes the copies below fill both arrays exactly.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("签名公钥无效");
  MinisignPublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

Result<MinisignPublicKey> key_from_file_text(std::string_view text) {
  const auto lines = lines_of(trim(text));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("签名公钥无效");
  return key_from_line(lines[1]);
}

Result<MinisignSignature> signature_from_file_text(std::string_view text) {
  auto lines = lines_of(trim(text));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("签名格式无效");
  }
  const auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 letters, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail("签名格式无效");
  }
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("签名格式无效");
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("签名校验不可用");
  text = trim(text);
  if (text.starts_with(kUntrusted)) return key_from_file_text(text);
  // Tried before unwrapping: a wrapped key file decodes to text starting with 'u', so it cannot
  // pass the "Ed" test and falls through to the next step.
  if (auto line = key_from_line(text)) return line;
  const auto decoded = base64_decode(text);
  if (!decoded) return fail("签名公钥无效");
  const std::string file(decoded->begin(), decoded->end());
  if (!std::string_view(file).starts_with(kUntrusted)) return fail("签名公钥无效");
  return key_from_file_text(file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  if (!sodium_ready()) return fail("签名校验不可用");
  text = trim(text);
  if (text.starts_with(kUntrusted)) return signature_from_file_text(text);
  const auto decoded = base64_decode(text);
  if (!decoded) return fail("签名格式无效");
  // The parser works on views into this string but returns copies, so the string may end with this
  // function.
  const std::string file(decoded->begin(), decoded->end());
  if (!std::string_view(file).starts_with(kUntrusted)) return fail("签名格式无效");
  return signature_from_file_text(file);
}

Status verify_minisign(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("签名校验不可用");
  // Gives a wrong key its own message before any hashing; a matching id proves nothing by itself.
  if (sig.key_id != key.key_id) return fail("签名的密钥编号与公钥不符");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return fail("签名校验失败");
  // The signed message is the 64 signature bytes followed by the comment without its prefix, so a
  // 10-byte comment gives 74 bytes. This ties the comment to this one signature: it cannot be
  // moved to another.
  std::string global_message(sig.signature.begin(), sig.signature.end());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return fail("签名的可信注释校验失败");
  }
  return ok();
}

Status verify_minisign(std::string_view data, std::string_view signature_text, const MinisignPublicKey& key) {
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  return verify_minisign(data, *sig, key);
}

}  // namespace marlix::crypto
