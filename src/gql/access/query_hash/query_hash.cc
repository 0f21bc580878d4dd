#include "gql/access/query_hash/query_hash.h"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>

#include "gql/access/query_access/query_access.h"
#include "gql/access/utils/utils.h"

namespace quorb::gql::access::query_hash {

namespace {

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

Expected<std::string> HashQuery(const query_parser::QueryDocument* query) {
  if (query == nullptr) return std::string();
  // A query with a fragment has no hash: its error is found without
  // building the access text.
  Error fragment;
  for (const query_parser::Operation& op : query->Operations) {
    if (Error err = utils::SelectionSetError(op.SelectionSet)) fragment = std::move(err);
  }
  if (fragment) return Unexpected(fragment);
  auto [doc, err] = query_access::MapQueryToAccess(*query);
  if (err) return Unexpected(err);
  return Md5Hex(doc->String());
}

Expected<std::string> HashQueryString(std::string_view query) {
  // The parsed query lives for the call only: each thread reads into one
  // block and one document of its own, so a query of usual size allocates
  // nothing for them. Nothing of it is read after the call.
  constexpr size_t kBlock = 16 * 1024;
  constexpr size_t kKeptOperations = 64;
  struct Kept {
    std::unique_ptr<std::byte[]> block = std::make_unique_for_overwrite<std::byte[]>(kBlock);
    query_parser::QueryDocument doc;
  };
  thread_local Kept kept;
  struct Trim {
    query_parser::QueryDocument& doc;
    ~Trim() {
      if (doc.Operations.capacity() > kKeptOperations) decltype(doc.Operations)().swap(doc.Operations);
      if (doc.Fragments.capacity() > kKeptOperations) decltype(doc.Fragments)().swap(doc.Fragments);
    }
  } trim{kept.doc};
  access_ast::Arena arena(std::span<std::byte>(kept.block.get(), kBlock));
  if (Error err = query_parser::Parse(query, arena, kept.doc)) return Unexpected(err);
  return HashQuery(&kept.doc);
}

bool OperationsUseFragments(std::string_view query) {
  // Only a "..." can be a fragment: a text without one is not read token
  // by token (most texts without fragments have none).
  if (query.find("...") == std::string_view::npos) return false;
  enum class Definition { kNone, kOperation, kOther };
  Definition in = Definition::kNone;  // kNone: between definitions
  size_t braces = 0;
  size_t parens = 0;
  const size_t n = query.size();
  size_t i = 0;
  while (i < n) {
    const char c = query[i];
    switch (c) {
      case '#':
        // Up to the first control character but tab, as the reader's
        // comments.
        while (i < n && (static_cast<unsigned char>(query[i]) >= 0x20 || query[i] == '\t')) ++i;
        continue;
      case '"':
        if (query.substr(i, 3) == "\"\"\"") {
          i += 3;
          while (i < n && query.substr(i, 3) != "\"\"\"") i += query.substr(i, 4) == "\\\"\"\"" ? 4 : 1;
          i += 3;
        } else {
          ++i;
          while (i < n && query[i] != '"' && query[i] != '\n' && query[i] != '\r') i += query[i] == '\\' ? 2 : 1;
          ++i;
        }
        continue;
      case '.':
        if (query.substr(i, 3) == "...") {
          if (in == Definition::kOperation) return true;
          i += 3;
          continue;
        }
        break;
      case '{':
        if (in == Definition::kNone) in = Definition::kOperation;  // a query without its keyword
        ++braces;
        break;
      case '}':
        // The selection set that closes a definition is the one that ends
        // at the outermost level outside parentheses; object values in
        // arguments and defaults stand inside parentheses.
        if (braces > 0 && --braces == 0 && parens == 0) in = Definition::kNone;
        break;
      case '(':
        ++parens;
        break;
      case ')':
        if (parens > 0) --parens;
        break;
      default:
        if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
          size_t e = i + 1;
          while (e < n && (query[e] == '_' || (query[e] >= 'A' && query[e] <= 'Z') ||
                           (query[e] >= 'a' && query[e] <= 'z') || (query[e] >= '0' && query[e] <= '9'))) {
            ++e;
          }
          if (in == Definition::kNone) {
            const std::string_view name = query.substr(i, e - i);
            in = name == "query" || name == "mutation" || name == "subscription" ? Definition::kOperation
                                                                                 : Definition::kOther;
          }
          i = e;
          continue;
        }
        break;
    }
    ++i;
  }
  return false;
}

}  // namespace quorb::gql::access::query_hash
