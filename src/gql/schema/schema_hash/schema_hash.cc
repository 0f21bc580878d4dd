/*
 * Hashes the printed form of a schema rather than its source text, so documents that print alike
 * share a hash.
 */
#include "gql/schema/schema_hash/schema_hash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "gql/schema/schema_printer/schema_printer.h"

namespace quorb::gql::schema::schema_hash {

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len, which is 16 for MD5.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: byte 0xAF gives "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string HashSchemaDoc(schema_ast::SchemaDocument* doc) {
  if (!doc) return {};
  return Md5Hex(schema_printer::PrintBytes(*doc));
}

}  // namespace quorb::gql::schema::schema_hash
