/*
 * Turns a batch of query-data records into a Parquet file, one leaf column after another. The
 * schema and the column-filling steps are two separate lists in the same leaf order, and nothing
 * compares their types, so a field has to be changed in both. Each step fills shared scratch
 * buffers with levels and values, then hands them to a sink, which writes or copies them and
 * empties the buffers for the next step. Nested map columns go in pairs: the key step records
 * entry pointers that the value step right after it reads. Scratch sets are pooled, so concurrent
 * writes on one writer share no buffers.
 */
#include "querydata/parquet_writer.h"

#include <cstring>
#include <set>
#include <type_traits>

#include "libs/pkgerrors/with_stack.h"

namespace quorb::querydata {

namespace pq = libs::parquet;
using pq::LogicalType;
using pq::Node;
using pq::Repetition;

namespace internal {
namespace {

// Length of the maximal prefix of s[i..] that starts a valid sequence: the
// full sequence length when valid (returned as positive), else the number
// of bytes to replace by one U+FFFD (returned as negative, at least 1).
int SequenceAt(std::string_view s, size_t i) {
  // Past the end this yields 0x100, which is above every upper bound below, so a sequence cut off
  // by the end of the text fails the range check without a separate length test.
  const auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  const unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  int need;
  // The bounds of the second byte only; later bytes use 80..BF. E0 and F0 raise the lower bound to
  // exclude overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to
  // stay at or below U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes (80..BF), C0, C1 and F5..FF can start no sequence, so each is
    // replaced on its own.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const unsigned b = at(i + k);
    const unsigned l = k == 1 ? lo : 0x80;
    const unsigned h = k == 1 ? hi : 0xBF;
    // The k bytes before the bad one form a single replacement, and the bad byte is examined
    // afresh as a possible start. E2 82 41 fails at k = 2 and gives -2, so E2 82 becomes one
    // U+FFFD and 41 stays "A". E0 80 fails at k = 1, so each of its two bytes gets its own U+FFFD.
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

// Index of the first byte that may start an invalid sequence, or s.size().
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight bytes without a high bit are all ASCII and can be skipped at once. Otherwise one
    // sequence is stepped over and the next word is tried from there, at whatever alignment, which
    // is why the word is loaded with memcpy.
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const int n = SequenceAt(s, i);
    if (n < 0) return i;
    i += static_cast<size_t>(n);
  }
  return s.size();
}

}  // namespace

// Appends to `out` without clearing it, so a caller can collect many repaired texts in one buffer.
// The valid case returns before anything is appended, which lets the caller go on using the
// original bytes.
bool RepairUtf8(std::string_view s, std::string& out) {
  size_t i = ValidPrefix(s);
  if (i == s.size()) return false;
  out.append(s.substr(0, i));
  while (i < s.size()) {
    // Both branches advance by at least one byte, so the loop ends. "a", FF, "b" becomes "a", EF
    // BF BD, "b": five bytes from three, so a repaired text can be longer than its source.
    const int n = SequenceAt(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return true;
}

Expected<std::vector<Node>> SchemaFromRecord() {
  // Every node is required except the repeated inner groups, so a leaf's maximum definition level
  // equals the number of repeated groups above it: 0 for plain fields, 1 for lists and maps, 2 for
  // tikmer values, 3 for the path items of errors. The level code further down relies on these
  // numbers.
  const auto req = Repetition::kRequired;
  auto str = [&](std::string name) { return Node::Primitive(std::move(name), req, pq::Type::kByteArray, LogicalType::String()); };
  auto bytes = [&](std::string name) { return Node::Primitive(std::move(name), req, pq::Type::kByteArray); };
  auto i64 = [&](std::string name) {
    return Node::Primitive(std::move(name), req, pq::Type::kInt64, LogicalType::Int(64, true));
  };
  auto i32 = [&](std::string name) {
    return Node::Primitive(std::move(name), req, pq::Type::kInt32, LogicalType::Int(32, true));
  };
  auto f64 = [&](std::string name) { return Node::Primitive(std::move(name), req, pq::Type::kDouble); };
  auto list_of = [&](std::string name, Node element) {
    // The element's own name is overwritten here, which is why nested calls pass an empty name.
    element.name = "element";
    return Node::Group(std::move(name), req, LogicalType::List(),
                       {Node::Group("list", Repetition::kRepeated, LogicalType::None(), {std::move(element)})});
  };
  auto map_of = [&](std::string name, Node value) {
    value.name = "value";
    return Node::Group(std::move(name), req, LogicalType::Map(),
                       {Node::Group("key_value", Repetition::kRepeated, LogicalType::None(),
                                    {str("key"), std::move(value)})});
  };
  std::vector<Node> n;
  n.reserve(kColumnCount);
  n.push_back(i64("id"));
  n.push_back(str("org_name"));
  n.push_back(str("trace_id"));
  n.push_back(i64("service_id"));
  n.push_back(str("service_name"));
  n.push_back(str("service_label"));
  n.push_back(Node::Primitive("observed_at", req, pq::Type::kInt64, LogicalType::TimestampMillis(true, true, false)));
  n.push_back(str("client_addr"));
  n.push_back(str("client_version"));
  n.push_back(bytes("user_id"));
  n.push_back(str("profile"));
  n.push_back(list_of("roles", bytes("")));
  n.push_back(str("operation_type"));
  n.push_back(str("operation_name"));
  n.push_back(str("query_hash"));
  n.push_back(str("query_input"));
  n.push_back(str("query_output"));
  for (const char* name : {"depth", "height", "directives", "request_size", "response_size", "count_total",
                           "credit_left", "credit_left_per_minute", "credit_left_per_hour", "calls_left_per_minute",
                           "calls_left_per_hour"}) {
    n.push_back(i32(name));
  }
  n.push_back(f64("duration"));
  n.push_back(f64("sidecar_process_time"));
  n.push_back(f64("server_process_time"));
  n.push_back(str("status"));
  n.push_back(str("internal_reason"));
  n.push_back(map_of("type_counts", i32("")));
  n.push_back(map_of("field_counts", i32("")));
  n.push_back(map_of("path_counts", i32("")));
  n.push_back(map_of("field_time", i64("")));
  n.push_back(map_of("path_time", i64("")));
  n.push_back(Node::Primitive("has_errors", req, pq::Type::kBoolean));
  // Three repeated groups are nested here (list, key_value, list). The leaves are the map key at
  // level 2 and the innermost element at level 3.
  n.push_back(list_of("errors", map_of("", list_of("", bytes("")))));
  n.push_back(map_of("error_reasons_map", list_of("", i32(""))));
  n.push_back(str("internal_error"));
  n.push_back(str("internal_stack"));
  n.push_back(list_of("tikmer", map_of("", i64(""))));
  n.push_back(list_of("tags", bytes("")));
  n.push_back(str("query_variables"));
  // The declaration and the record's column names must agree.
  if (n.size() != kColumnCount) return Unexpected(libs::pkgerrors::Errorf("{} fields, want {}", n.size(), kColumnCount));
  // The size check has to come first, as it keeps n[i] in range. Only names and their order are
  // compared, so a wrong type in the declaration passes.
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (n[i].name != kColumnNames[i]) {
      return Unexpected(libs::pkgerrors::Errorf("field {} is named {}, want {}", i, n[i].name, kColumnNames[i]));
    }
  }
  return n;
}

}  // namespace internal

// Working buffers of one Write call.
struct QueryDataWriter::Scratch {
  // Lent to the file writer for the length of one Write; Clear does not touch it.
  pq::WriterScratch file;
  // Left empty for columns without nesting. For nested ones both grow together through Level, one
  // pair per entry, including entries that carry no value.
  std::vector<int16_t> def, rep;
  std::vector<int64_t> i64;
  std::vector<int32_t> i32;
  std::vector<double> f64;
  std::vector<uint8_t> flags;
  // Views into the records or into `repaired`, so both must stay unchanged until the sink has
  // taken the column.
  std::vector<std::string_view> texts;
  std::vector<const void*> entries;  // map entries recorded by a key column
  std::string repaired;              // repaired texts of the current column
  struct Fixup {
    // `index` is a position in `texts`; `offset` and `size` mark a range of `repaired`.
    size_t index, offset, size;
  };
  // Offsets are kept instead of views because `repaired` may reallocate while later texts are
  // appended, which would leave earlier views dangling.
  std::vector<Fixup> fixups;

  // Runs after each column and leaves out `entries` on purpose: the sink calls it after a map's
  // key column, and the value column still needs the recorded entries.
  void Clear() {
    def.clear();
    rep.clear();
    i64.clear();
    i32.clear();
    f64.clear();
    flags.clear();
    texts.clear();
    repaired.clear();
    fixups.clear();
  }
  void Level(int16_t d, int16_t r) {
    def.push_back(d);
    rep.push_back(r);
  }
  void Text(std::string_view s, bool utf8) {
    const size_t offset = repaired.size();
    if (utf8 && internal::RepairUtf8(s, repaired)) {
      // The empty view pushed next holds the text's place until FinishTexts. If the third text of
      // a column is the first bad one and repairs to 4 bytes, the fixup is {2, 0, 4}, and the next
      // bad text starts at offset 4.
      fixups.push_back({texts.size(), offset, repaired.size() - offset});
      texts.emplace_back();
    } else {
      texts.push_back(s);
    }
  }
  // Points the repaired texts at their final bytes.
  void FinishTexts() {
    // Must run after the column's last Text, when `repaired` no longer grows, and before the texts
    // are handed on.
    for (const Fixup& f : fixups) texts[f.index] = std::string_view(repaired.data() + f.offset, f.size);
  }
};

namespace {

using Scratch = QueryDataWriter::Scratch;
using Records = std::span<const QueryData>;

// Writes one column from the scratch batch with the failure texts of Write.
class FileColumns {
 public:
  FileColumns(pq::FileWriter& fw, Scratch& s) : fw_(fw), s_(s) {}

  Error I64() { return Put("write batch([]int64)", [&](pq::ColumnWriter* c) { return c->WriteInt64(s_.i64, s_.def, s_.rep); }); }
  Error I32() { return Put("write batch([]int32)", [&](pq::ColumnWriter* c) { return c->WriteInt32(s_.i32, s_.def, s_.rep); }); }
  Error F64() { return Put("write batch([]float64)", [&](pq::ColumnWriter* c) { return c->WriteDouble(s_.f64, s_.def, s_.rep); }); }
  Error Bool() { return Put("write batch([]bool)", [&](pq::ColumnWriter* c) { return c->WriteBool(s_.flags, s_.def, s_.rep); }); }
  Error Bytes() {
    s_.FinishTexts();
    return Put("write batch([]parquet.ByteArray)",
               [&](pq::ColumnWriter* c) { return c->WriteByteArray(s_.texts, s_.def, s_.rep); });
  }

 private:
  // Takes the next column in schema order, so the sink's methods must be called in leaf order and
  // with the matching type. On failure the scratch stays filled; the caller makes no further
  // column calls and GiveBack empties it.
  template <class F>
  Error Put(std::string_view what, F write) {
    auto col = fw_.NextColumn();
    if (!col) return libs::pkgerrors::Wrap(col.error(), "next column");
    if (Error err = write(*col)) return libs::pkgerrors::Wrap(err, what);
    if (Error err = (*col)->Close()) return libs::pkgerrors::Wrap(err, "close column");
    s_.Clear();
    return Error();
  }

  pq::FileWriter& fw_;
  Scratch& s_;
};

// Copies each column's batch out (for tests and checks).
class CopyColumns {
 public:
  CopyColumns(std::vector<internal::ColumnBatch>& out, Scratch& s) : out_(out), s_(s) {}
  Error I64() { return Put(pq::Type::kInt64, [&](internal::ColumnBatch& b) { b.i64 = s_.i64; }); }
  Error I32() { return Put(pq::Type::kInt32, [&](internal::ColumnBatch& b) { b.i32 = s_.i32; }); }
  Error F64() { return Put(pq::Type::kDouble, [&](internal::ColumnBatch& b) { b.f64 = s_.f64; }); }
  Error Bool() { return Put(pq::Type::kBoolean, [&](internal::ColumnBatch& b) { b.flags = s_.flags; }); }
  Error Bytes() {
    s_.FinishTexts();
    // Builds owned strings, since the Clear that follows drops the repaired bytes some views point
    // to.
    return Put(pq::Type::kByteArray, [&](internal::ColumnBatch& b) { b.texts.assign(s_.texts.begin(), s_.texts.end()); });
  }

 private:
  template <class F>
  Error Put(pq::Type type, F copy) {
    internal::ColumnBatch& b = out_.emplace_back();
    b.type = type;
    b.def = s_.def;
    b.rep = s_.rep;
    copy(b);
    s_.Clear();
    return Error();
  }
  std::vector<internal::ColumnBatch>& out_;
  Scratch& s_;
};

// List of text: (0, 0) for an empty list, else (1, 0) then (1, 1).
void ListOfText(Scratch& s, Records rs, const std::vector<std::string> QueryData::*f) {
  // Rows ["a", "b"], [], ["c"] give the levels (1,0) (1,1) (0,0) (1,0) and three texts. The empty
  // row has a level pair but no value, so there can be more levels than values.
  for (const QueryData& r : rs) {
    const auto& list = r.*f;
    if (list.empty()) {
      s.Level(0, 0);
      continue;
    }
    for (size_t j = 0; j < list.size(); ++j) {
      s.Level(1, j ? 1 : 0);
      s.Text(list[j], false);
    }
  }
}

// Selects the maps whose values are read in bulk through Values(). Other map types need their
// entries recorded by the key step.
template <class M>
constexpr bool IsCountMap = std::is_same_v<M, Int32Map> || std::is_same_v<M, Int64Map>;

// Map keys: (0, 0) for an empty map, else (1, 0) then (1, 1); records each
// entry for the value column.
template <class M>
void MapKeys(Scratch& s, Records rs, const M QueryData::*f) {
  // The recorded pointers refer to the records' own map entries, so the records must not change
  // before the value step has run.
  s.entries.clear();
  for (const QueryData& r : rs) {
    const M& m = r.*f;
    if (m.empty()) {
      s.Level(0, 0);
      continue;
    }
    int16_t rep = 0;
    for (const auto& entry : m) {
      s.Level(1, rep);
      rep = 1;
      s.Text(entry.first, true);
      // A count map's values are read from its own run (MapValues).
      if constexpr (!IsCountMap<M>) s.entries.push_back(&entry);
    }
  }
}

// A count map's values, in the order of its keys (MapKeys).
template <class M, class Out>
void MapValues(Scratch& s, Records rs, const M QueryData::*f, std::vector<Out>& out) {
  for (const QueryData& r : rs) {
    const size_t n = (r.*f).size();
    if (n == 0) {
      s.Level(0, 0);
      continue;
    }
    for (size_t j = 0; j < n; ++j) s.Level(1, j ? 1 : 0);
    // The levels repeat those of the key column, as both leaves sit in the same repeated group.
    // Values() has to give the values in the map's iteration order, or keys and values would pair
    // up wrongly.
    const auto values = (r.*f).Values();
    out.insert(out.end(), values.begin(), values.end());
  }
}

// Map of lists: values of error_reasons_map.
void ReasonValues(Scratch& s, Records rs) {
  // Runs directly after MapKeys on ErrorReasonsMap; `k` walks the recorded entries across all
  // records. The map {a: [1, 2], b: []} gives (2,0) (2,2) (1,1) with the values 1 and 2:
  // repetition 1 starts another entry, 2 continues a list, and definition 1 marks an entry whose
  // list is empty.
  size_t k = 0;
  for (const QueryData& r : rs) {
    const size_t n = r.ErrorReasonsMap.size();
    if (n == 0) {
      s.Level(0, 0);
      continue;
    }
    for (size_t j = 0; j < n; ++j) {
      const int16_t rj = j ? 1 : 0;
      const auto& list = static_cast<const ReasonMap::value_type*>(s.entries[k++])->second;
      if (list.empty()) {
        s.Level(1, rj);
        continue;
      }
      for (size_t x = 0; x < list.size(); ++x) {
        s.Level(2, x ? 2 : rj);
        s.i32.push_back(list[x]);
      }
    }
  }
  s.entries.clear();
}

// List of maps, key column: (0, 0) empty list; (1, r) empty map; (2, r) for
// a map's first entry and (2, 2) for later ones.
template <class M>
void ListOfMapKeys(Scratch& s, Records rs, const std::vector<M> QueryData::*f) {
  // The list [{a, b}, {}, {c}] gives (2,0) (2,2) (1,1) (2,1) and three keys. An empty map records
  // no entry, so the value step must not advance its entry index there either.
  s.entries.clear();
  for (const QueryData& r : rs) {
    const auto& list = r.*f;
    if (list.empty()) {
      s.Level(0, 0);
      continue;
    }
    for (size_t m = 0; m < list.size(); ++m) {
      const int16_t rm = m ? 1 : 0;
      if (list[m].empty()) {
        s.Level(1, rm);
        continue;
      }
      int16_t rep = rm;
      for (const auto& entry : list[m]) {
        s.Level(2, rep);
        rep = 2;
        s.Text(entry.first, true);
        s.entries.push_back(&entry);
      }
    }
  }
}

// The step durations of tikmer, in the recorded key order.
void TikmerValues(Scratch& s, Records rs) {
  // Needs the entries recorded by ListOfMapKeys on Tikmer. They are untyped pointers, so the cast
  // below is right only for entries of that very field, visited in the same order.
  size_t k = 0;
  for (const QueryData& r : rs) {
    if (r.Tikmer.empty()) {
      s.Level(0, 0);
      continue;
    }
    for (size_t m = 0; m < r.Tikmer.size(); ++m) {
      const int16_t rm = m ? 1 : 0;
      const size_t n = r.Tikmer[m].size();
      if (n == 0) {
        s.Level(1, rm);
        continue;
      }
      for (size_t e = 0; e < n; ++e) {
        s.Level(2, e ? 2 : rm);
        s.i64.push_back(static_cast<const StepMap::value_type*>(s.entries[k++])->second);
      }
    }
  }
  s.entries.clear();
}

// List of maps of lists: the path items of errors.
void ErrorValues(Scratch& s, Records rs) {
  // Needs the entries recorded by ListOfMapKeys on Errors. The list [{a: [x, y], b: []}, {c: [z]}]
  // gives (3,0) (3,3) (2,2) (3,1) with the texts x, y, z. Repetition 1 starts a new map, 2 a new
  // entry and 3 a further list item.
  size_t k = 0;
  for (const QueryData& r : rs) {
    if (r.Errors.empty()) {
      s.Level(0, 0);
      continue;
    }
    for (size_t m = 0; m < r.Errors.size(); ++m) {
      const int16_t rm = m ? 1 : 0;
      const size_t n = r.Errors[m].size();
      if (n == 0) {
        s.Level(1, rm);
        continue;
      }
      for (size_t e = 0; e < n; ++e) {
        // The first item of a list takes the repetition level of whatever begins with it: 0 for a
        // record, 1 for a later map, 2 for a later entry of the same map.
        const int16_t re = e ? 2 : rm;
        const auto& list = static_cast<const ErrorMap::value_type*>(s.entries[k++])->second;
        if (list.empty()) {
          s.Level(2, re);
          continue;
        }
        for (size_t x = 0; x < list.size(); ++x) {
          s.Level(3, x ? 3 : re);
          s.Text(list[x], false);
        }
      }
    }
  }
  s.entries.clear();
}

// Builds the 54 column batches in leaf order and hands each to `c`.
template <class Sink>
Error WriteColumns(Sink& c, Scratch& s, Records rs) {
  // Plain columns push one value per record and no levels.
  auto i64 = [&](int64_t QueryData::*f) {
    for (const QueryData& r : rs) s.i64.push_back(r.*f);
    return c.I64();
  };
  auto i32 = [&](int32_t QueryData::*f) {
    for (const QueryData& r : rs) s.i32.push_back(r.*f);
    return c.I32();
  };
  auto f64 = [&](double QueryData::*f) {
    for (const QueryData& r : rs) s.f64.push_back(r.*f);
    return c.F64();
  };
  auto text = [&](std::string QueryData::*f, bool utf8) {
    for (const QueryData& r : rs) s.Text(r.*f, utf8);
    return c.Bytes();
  };
  auto str = [&](std::string QueryData::*f) { return text(f, true); };
  auto list = [&](const std::vector<std::string> QueryData::*f) {
    ListOfText(s, rs, f);
    return c.Bytes();
  };
  // Fills two leaves. The sink clears the levels after the keys, so MapValues writes its own set
  // from scratch.
  auto map32 = [&](Int32Map QueryData::*f) -> Error {
    MapKeys(s, rs, f);
    if (Error err = c.Bytes()) return err;
    MapValues(s, rs, f, s.i32);
    return c.I32();
  };
  auto map64 = [&](Int64Map QueryData::*f) -> Error {
    MapKeys(s, rs, f);
    if (Error err = c.Bytes()) return err;
    MapValues(s, rs, f, s.i64);
    return c.I64();
  };
  Error err;
  // Stops at the first failure; the order is the schema's leaf order.
  auto step = [&](auto&& f) {
    // Once a step has failed the remaining ones are skipped, so the first error is the one
    // returned.
    if (!err) err = f();
  };
  step([&] { return i64(&QueryData::ID); });
  step([&] { return str(&QueryData::OrgName); });
  step([&] { return str(&QueryData::TraceID); });
  step([&] { return i64(&QueryData::ServiceID); });
  step([&] { return str(&QueryData::ServiceName); });
  step([&] { return str(&QueryData::ServiceLabel); });
  step([&] { return i64(&QueryData::ObservedAt); });
  step([&] { return str(&QueryData::ClientAddr); });
  step([&] { return str(&QueryData::ClientVersion); });
  step([&] { return text(&QueryData::UserID, false); });
  step([&] { return str(&QueryData::Profile); });
  step([&] { return list(&QueryData::Roles); });
  step([&] { return str(&QueryData::OperationType); });
  step([&] { return str(&QueryData::OperationName); });
  step([&] { return str(&QueryData::QueryHash); });
  step([&] { return str(&QueryData::QueryInput); });
  step([&] { return str(&QueryData::QueryOutput); });
  // These eleven fields must stay in the order of the name list in SchemaFromRecord. All are
  // int32, so a swap would put values under the wrong name without any error.
  for (int32_t QueryData::*f :
       {&QueryData::Depth, &QueryData::Height, &QueryData::Directives, &QueryData::RequestSize,
        &QueryData::ResponseSize, &QueryData::CountTotal, &QueryData::CreditLeft, &QueryData::CreditLeftPerMinute,
        &QueryData::CreditLeftPerHour, &QueryData::CallsLeftPerMinute, &QueryData::CallsLeftPerHour}) {
    step([&] { return i32(f); });
  }
  step([&] { return f64(&QueryData::Duration); });
  step([&] { return f64(&QueryData::SidecarProcessTime); });
  step([&] { return f64(&QueryData::ServerProcessTime); });
  step([&] { return str(&QueryData::Status); });
  step([&] { return str(&QueryData::InternalReason); });
  step([&] { return map32(&QueryData::TypeCounts); });
  step([&] { return map32(&QueryData::FieldCounts); });
  step([&] { return map32(&QueryData::PathCounts); });
  step([&] { return map64(&QueryData::FieldTime); });
  step([&] { return map64(&QueryData::PathTime); });
  step([&] {
    for (const QueryData& r : rs) s.flags.push_back(r.HasErrors ? 1 : 0);
    return c.Bool();
  });
  // The key and value steps must stay adjacent: any map key step in between would overwrite the
  // recorded entries.
  step([&] {
    ListOfMapKeys(s, rs, &QueryData::Errors);
    return c.Bytes();
  });
  step([&] {
    ErrorValues(s, rs);
    return c.Bytes();
  });
  step([&] {
    MapKeys(s, rs, &QueryData::ErrorReasonsMap);
    return c.Bytes();
  });
  step([&] {
    ReasonValues(s, rs);
    return c.I32();
  });
  step([&] { return str(&QueryData::InternalError); });
  step([&] { return str(&QueryData::InternalStack); });
  step([&] {
    ListOfMapKeys(s, rs, &QueryData::Tikmer);
    return c.Bytes();
  });
  step([&] {
    TikmerValues(s, rs);
    return c.I64();
  });
  step([&] { return list(&QueryData::Tags); });
  step([&] { return str(&QueryData::QueryVariables); });
  return err;
}

}  // namespace

QueryDataWriter::QueryDataWriter(pq::Schema schema, std::vector<pq::WriterOption> options)
    : schema_(std::move(schema)), properties_(std::move(options)) {}

// Defined here because destroying the pool needs the complete Scratch type, which the header only
// declares.
QueryDataWriter::~QueryDataWriter() = default;

// Takes the set returned last, or makes a new one, outside the lock, when the pool is empty. The
// pool therefore never holds more sets than the highest number of writes that ran at once.
std::unique_ptr<QueryDataWriter::Scratch> QueryDataWriter::Borrow() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      auto s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  return std::make_unique<Scratch>();
}

void QueryDataWriter::GiveBack(std::unique_ptr<Scratch> s) const {
  // Drops the views and pointers into the caller's records, also those left by a failed column,
  // while the vectors keep their capacity. Only the push needs the lock.
  s->Clear();
  s->entries.clear();
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(s));
}

Error QueryDataWriter::Write(std::string& out, std::span<const QueryData> records) const {
  auto scratch = Borrow();
  const pq::WriterProperties props = pq::MakeProperties(properties_);
  Error err;
  {
    // The inner block ends the file writer's life before the scratch it was given goes back to the
    // pool, where another thread may take it.
    pq::FileWriter fw(out, schema_, props, &scratch->file);
    err = fw.StartRowGroup();
    FileColumns sink(fw, *scratch);
    if (!err) err = WriteColumns(sink, *scratch, records);
    // The row group and the file are closed on every path; a close after a
    // failure does not replace it.
    Error rg = fw.CloseRowGroup();
    Error file = fw.Close();
    // Order of precedence: a start or column failure, then the row group's close, then the file's
    // close.
    if (!err) err = rg ? rg : file;
  }
  GiveBack(std::move(scratch));
  return err;
}

namespace internal {

// Runs the same column steps as Write with its own scratch, outside any pool. With no records it
// still returns 54 batches, each without levels and values.
std::vector<ColumnBatch> Values(std::span<const QueryData> records) {
  std::vector<ColumnBatch> out;
  Scratch scratch;
  CopyColumns sink(out, scratch);
  (void)WriteColumns(sink, scratch, records);  // the copying sink never fails
  return out;
}

}  // namespace internal

Expected<std::shared_ptr<const QueryDataWriter>> NewQueryDataWriter(std::vector<pq::WriterOption> options) {
  auto children = internal::SchemaFromRecord();
  if (!children) return Unexpected(libs::pkgerrors::Wrap(children.error(), "schema from struct"));
  auto schema =
      pq::Schema::Make(Node::Group("QueryData", Repetition::kRequired, LogicalType::None(), std::move(*children)));
  if (!schema) return Unexpected(libs::pkgerrors::Wrap(schema.error(), "group node"));
  std::vector<pq::WriterOption> settings = {pq::WithVersion(pq::FormatVersion::k1_0),
                                            pq::WithRootRepetition(Repetition::kRequired),
                                            pq::WithDictionaryDefault(false)};
  // The caller's options go after the defaults so that they can override them, for example to turn
  // on a dictionary for one column.
  for (auto& o : options) settings.push_back(std::move(o));
  // make_shared calls the constructor from outside the class, so that constructor has to be
  // public.
  return std::make_shared<const QueryDataWriter>(std::move(*schema), std::move(settings));
}

}  // namespace quorb::querydata
