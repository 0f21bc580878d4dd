#include "gql/access/access_filter/access_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "libs/log/log.h"

namespace quorb::gql::access::access_filter {

namespace log = libs::log;
namespace ast = pkg::ast;
using access_ast::AccessDocument;
using access_ast::ArgumentDefinition;
using access_ast::SelectionSet;
using libs::base::JsonValue;

void LogMissingInputType(const MissingInputType& missing) {
  log::Warn(log::kLimited)
      .Str("argument", missing.Argument)
      .Str("Input type", missing.InputType)
      .Msg("Input type not found");
}

const std::vector<gqltypes::Path>* FilterResult::Find(const gqltypes::OperationKey& key) const {
  for (const auto& [k, paths] : PrunedPaths) {
    if (k == key) return &paths;
  }
  return nullptr;
}

namespace {

// A selection set or selection that keeps nothing.
constexpr int32_t kRemoved = -2;

// The set that a wildcard's budget hands down: no rules of its own.
const SelectionSet kNoRules{};

// Working lists of one call, kept per thread so that a call that removes
// nothing allocates nothing once they have grown.
struct Scratch {
  std::vector<int32_t> ops, removed, keep_defs, selections, args, values, sets;
  // Variable definitions by ref: four bytes each, their names read from the
  // document.
  std::vector<int32_t> dropped, defined;
  std::vector<std::string_view> used, path;
  std::vector<ast::Value> value_stack;
  std::string vpath, outer;

  void Clear() {
    for (auto* v : {&ops, &removed, &keep_defs, &selections, &args, &values, &sets, &dropped, &defined}) v->clear();
    for (auto* v : {&used, &path}) v->clear();
    value_stack.clear();
    vpath.clear();
  }
};

thread_local Scratch tls_scratch;

// Variable definitions to be sorted by name: each with the first eight
// bytes of its name as a number (big-endian, zeros past a shorter name) and
// the name's length, so that most comparisons are of numbers, and only
// names that share their first eight bytes are read from the document
// again. The number orders names as their padded first eight bytes do,
// which no pair of names reverses. Sixteen bytes a definition, for the
// length of one call; a long list is sorted by its numbers a digit at a
// time, with sixteen bytes more a definition while it is.
class SortedNames {
 public:
  // From this many names on, the numbers are sorted byte by byte rather
  // than compared.
  static constexpr size_t kByBytesFrom = 256;
  // From this many names on, the numbers are sorted eleven bits at a time.
  static constexpr size_t kWideDigitsFrom = 4096;

  // The names of the definitions `refs` of `doc`, sorted; with `unique`,
  // each name once.
  SortedNames(const ast::Document& doc, std::span<const int32_t> refs, bool unique) : doc_(&doc) {
    names_.resize(refs.size());
    const std::string_view input = doc.Input.RawBytes();
    const auto input_at = reinterpret_cast<uintptr_t>(input.data());
    for (size_t i = 0; i < refs.size(); ++i) {
      const std::string_view name = Name(refs[i]);
      names_[i] = Entry{Head(name, input_at, input.size()), static_cast<uint32_t>(name.size()), refs[i]};
    }
    const auto less = [this](const Entry& a, const Entry& b) { return Compare(a, b) < 0; };
    if (names_.size() < kByBytesFrom) {
      std::sort(names_.begin(), names_.end(), less);
    } else {
      SortHeads();
      // Names of one number are equal, or are eight bytes and longer and
      // part after their eighth: those are ordered by their bytes.
      for (size_t i = 0; i < names_.size();) {
        size_t end = i + 1;
        while (end < names_.size() && names_[end].head == names_[i].head) ++end;
        if (end - i > 1) {
          std::sort(names_.begin() + static_cast<std::ptrdiff_t>(i),
                    names_.begin() + static_cast<std::ptrdiff_t>(end), less);
        }
        i = end;
      }
    }
    if (unique) {
      const auto same = [this](const Entry& a, const Entry& b) { return Compare(a, b) == 0; };
      names_.erase(std::unique(names_.begin(), names_.end(), same), names_.end());
    }
  }

  size_t size() const { return names_.size(); }
  std::string_view operator[](size_t i) const { return Name(names_[i].ref); }
  // Whether the name at `i` of this list sorts before (< 0), as (0) or
  // after (> 0) the name at `j` of `other`, a list of the same document.
  int Compare(size_t i, const SortedNames& other, size_t j) const { return Compare(names_[i], other.names_[j]); }
  // The definitions of the names, in their order, in place of what `out`
  // held.
  void RefsInto(std::vector<int32_t>& out) const {
    out.clear();
    for (const Entry& e : names_) out.push_back(e.ref);
  }
  // Keeps the names at the positions for which `keep` is true, in order.
  template <class Keep>
  void Filter(Keep&& keep) {
    size_t left = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (keep(i)) names_[left++] = names_[i];
    }
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(left), names_.end());
  }

 private:
  struct Entry {
    uint64_t head;
    uint32_t size;
    int32_t ref;
  };

  std::string_view Name(int32_t ref) const {
    return doc_->VariableValueNameBytes(doc_->VariableDefinitions[ref].VariableValue.Ref);
  }
  // The first eight bytes of `name` as a big-endian number, zeros past
  // its end: read as one word where eight bytes from its start lie within
  // the document's text (`input_size` bytes at `input_at`), which names
  // followed by the rest of their definition do; else a byte at a time.
  static uint64_t Head(std::string_view name, uintptr_t input_at, size_t input_size) {
    const size_t n = name.size();
    if (n == 0) return 0;
    const auto at = reinterpret_cast<uintptr_t>(name.data());
    if (n >= 8 || (at >= input_at && at - input_at <= input_size && input_size - (at - input_at) >= 8)) {
      uint64_t word = 0;
      std::memcpy(&word, name.data(), 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return n >= 8 ? word : word & (~uint64_t{0} << (8 * (8 - n)));
    }
    uint64_t head = 0;
    for (size_t i = 0; i < n; ++i) head = head << 8 | static_cast<unsigned char>(name[i]);
    return head << (8 * (8 - n));
  }
  // Orders the entries by their numbers, lowest digit first, each pass
  // stable. Digits are eight bits, eleven from kWideDigitsFrom entries on
  // (fewer passes over a long list, for a larger table of counts), taken
  // over the bits where the numbers differ; each pass counts the next
  // one's digits as it moves the entries, and a digit every number shares
  // moves nothing.
  void SortHeads() {
    uint64_t any = 0;
    uint64_t all = ~uint64_t{0};
    for (const Entry& e : names_) {
      any |= e.head;
      all &= e.head;
    }
    const uint64_t varying = any & ~all;
    if (varying == 0) return;
    const unsigned width = names_.size() >= kWideDigitsFrom ? 11 : 8;
    const uint32_t buckets = uint32_t{1} << width;
    const uint64_t mask = buckets - 1;
    const auto low = static_cast<unsigned>(std::countr_zero(varying));
    const auto high = 64u - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned passes = (high - low + width - 1) / width;
    std::vector<uint32_t> counts(2 * static_cast<size_t>(buckets), 0);
    uint32_t* count = counts.data();
    uint32_t* next = count + buckets;
    for (const Entry& e : names_) ++count[(e.head >> low) & mask];
    std::vector<Entry> other(names_.size());
    std::vector<Entry>* from = &names_;
    std::vector<Entry>* to = &other;
    for (unsigned pass = 0; pass < passes; ++pass) {
      const unsigned shift = low + pass * width;
      const unsigned next_shift = shift + width;
      const bool last = pass + 1 == passes;
      uint32_t at = 0;
      bool one_bucket = false;
      for (uint32_t d = 0; d < buckets; ++d) {
        const uint32_t here = count[d];
        one_bucket |= here == names_.size();
        count[d] = at;
        at += here;
      }
      if (!last) std::fill(next, next + buckets, 0u);
      if (one_bucket) {
        if (!last) {
          for (const Entry& e : *from) ++next[(e.head >> next_shift) & mask];
        }
      } else {
        Entry* const out = to->data();
        if (last) {
          for (const Entry& e : *from) out[count[(e.head >> shift) & mask]++] = e;
        } else {
          for (const Entry& e : *from) {
            out[count[(e.head >> shift) & mask]++] = e;
            ++next[(e.head >> next_shift) & mask];
          }
        }
        std::swap(from, to);
      }
      std::swap(count, next);
    }
    if (from != &names_) names_.swap(other);
  }
  int Compare(const Entry& a, const Entry& b) const {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    // Up to eight bytes each, the names are their heads: the shorter one
    // is the other's beginning.
    if (a.size <= 8 && b.size <= 8) return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
    return Name(a.ref).compare(Name(b.ref));
  }

  const ast::Document* doc_;
  std::vector<Entry> names_;
};

// The names of the variables an operation uses, for asking each of its
// definitions whether it is one. Where the definitions times the uses come
// to 64 at most, each definition is looked for among the uses in turn; up
// to kSearched uses are sorted in place and searched; more go into a table
// of their positions by hash (four bytes a slot, at least two slots a use,
// for the length of the call), so that an operation of many definitions
// and uses costs about their number.
class UsedNames {
 public:
  static constexpr size_t kSearched = 16;

  // `names`, asked for by `definitions` definitions, is sorted when its
  // uses are searched, else left as it is.
  UsedNames(std::vector<std::string_view>& names, size_t definitions)
      : names_(names), one_by_one_(definitions * names.size() <= 64) {
    if (one_by_one_) return;
    if (names.size() <= kSearched) {
      std::sort(names.begin(), names.end());
      return;
    }
    size_t size = 4;
    while (size < 2 * names.size()) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    for (size_t i = 0; i < names.size(); ++i) {
      size_t at = Hash(names[i]) & mask_;
      while (slots_[at] != kEmpty && names_[slots_[at]] != names[i]) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(i);
    }
  }

  bool Has(std::string_view name) const {
    if (one_by_one_) return std::find(names_.begin(), names_.end(), name) != names_.end();
    if (slots_.empty()) return std::binary_search(names_.begin(), names_.end(), name);
    for (size_t at = Hash(name) & mask_; slots_[at] != kEmpty; at = (at + 1) & mask_) {
      if (names_[slots_[at]] == name) return true;
    }
    return false;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>()(name); }

  const std::vector<std::string_view>& names_;
  const bool one_by_one_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// A value after filtering: the same value, a new one, or to be removed.
struct ValueResult {
  ast::Value value;
  bool changed = false;
  bool remove = false;
};

class Process {
 public:
  Process(const AccessDocument* access, const ast::Document& doc, const std::function<ast::Document&()>& edit,
          JsonValue* variables, FilterResult& out, Scratch& s, bool read_whole = true)
      : read_whole_(read_whole),
        access_(access),
        doc_(&doc),
        edit_(edit),
        vars_(variables != nullptr && variables->IsObject() ? &variables->MutableObject() : nullptr),
        out_(out),
        s_(s),
        path_(s.path),
        scratch_(s.selections),
        vpath_(s.vpath) {}

  void Run() {
    std::vector<int32_t>& ops = s_.ops;
    for (const ast::Node& n : doc_->RootNodes) {
      if (n.Kind == ast::NodeKindOperationDefinition) ops.push_back(n.Ref);
    }
    std::vector<int32_t>& dropped = s_.dropped;  // definitions dropped
    std::vector<int32_t>& defined = s_.defined;  // definitions of kept operations
    for (int32_t op_ref : ops) RunOperation(op_ref, dropped, defined);
    // Removed in one pass: one removal at a time moves the later root nodes
    // once per removed operation.
    if (!s_.removed.empty()) {
      std::sort(s_.removed.begin(), s_.removed.end());
      auto removed = [&](const ast::Node& n) {
        return n.Kind == ast::NodeKindOperationDefinition &&
               std::binary_search(s_.removed.begin(), s_.removed.end(), n.Ref);
      };
      ast::RecordArray<ast::Node>& roots = Own().RootNodes;
      roots.erase(std::remove_if(roots.begin(), roots.end(), removed), roots.end());
    }
    if (dropped.empty()) return;
    // The names dropped and not defined by a kept operation, in the order
    // of their bytes, each once: their definitions put back into `dropped`
    // in that order, and the sorted lists let go before the names are
    // copied out (the copies take twice the room of the lists).
    {
      SortedNames gone(*doc_, dropped, true);
      const SortedNames kept(*doc_, defined, false);
      size_t next_kept = 0;
      gone.Filter([&](size_t i) {
        while (next_kept < kept.size() && kept.Compare(next_kept, gone, i) < 0) ++next_kept;
        return next_kept == kept.size() || kept.Compare(next_kept, gone, i) != 0;
      });
      gone.RefsInto(dropped);
    }
    out_.RemovedVariables.reserve(out_.RemovedVariables.size() + dropped.size());
    for (const int32_t d : dropped) {
      const std::string_view name = VariableDefinitionName(d);
      out_.RemovedVariables.emplace_back(name);
      if (vars_ == nullptr) continue;
      auto it = vars_->find(name);
      if (it != vars_->end()) out_.DroppedVariables.push_back(vars_->extract(it));
    }
  }

 private:
  // ---- Operations -----------------------------------------------------------

  void RunOperation(int32_t op_ref, std::vector<int32_t>& dropped, std::vector<int32_t>& defined) {
    const ast::OperationDefinition op = doc_->OperationDefinitions[op_ref];
    gqltypes::OperationKey key;
    std::string_view keyword;
    switch (op.OperationType) {
      case ast::OperationTypeQuery:
        key.Kind = gqltypes::OperationKind::kQuery;
        keyword = "query";
        break;
      case ast::OperationTypeMutation:
        key.Kind = gqltypes::OperationKind::kMutation;
        keyword = "mutation";
        break;
      case ast::OperationTypeSubscription:
        key.Kind = gqltypes::OperationKind::kSubscription;
        keyword = "subscription";
        break;
      default:
        break;
    }
    key_kind_ = key.Kind;
    key_name_ = doc_->Input.ByteSlice(op.Name);
    entry_ = kNoEntry;

    const std::span<const int32_t> var_defs =
        op.HasVariableDefinitions ? doc_->Refs.View(op.VariableDefinitions.Refs) : std::span<const int32_t>();
    var_defs_ = var_defs;

    const access_ast::OperationDefinition* block =
        access_ != nullptr && !keyword.empty() ? access_->Operations.Find(keyword) : nullptr;
    if (block == nullptr) {
      Entry();
      dropped.insert(dropped.end(), var_defs.begin(), var_defs.end());
      Remove(op_ref);
      return;
    }

    // The variables the kept operation uses, directives included, are
    // gathered by the walk that keeps its selections.
    std::vector<std::string_view>& used = s_.used;
    used.clear();
    collect_ = !var_defs.empty();
    if (collect_ && op.HasDirectives) CollectDirectives(doc_->Refs.View(op.Directives.Refs), used);

    // A block without a set allows nothing.
    const SelectionSet* rules = block->SelectionSet;
    const std::optional<int64_t> budget = rules != nullptr ? rules->FullSelection : std::nullopt;
    int32_t kept = kRemoved;
    if (op.HasSelections && op.SelectionSet >= 0) kept = FilterSet(op.SelectionSet, rules, budget);
    if (kept != kRemoved && kept != op.SelectionSet) {
      Own().OperationDefinitions[op_ref].SelectionSet = kept;
      out_.Edited = true;
    }

    // The variable definitions the kept operation uses.
    if (kept == kRemoved) used.clear();
    const UsedNames in_use(used, var_defs.size());
    std::vector<int32_t>& keep_defs = s_.keep_defs;
    keep_defs.clear();
    // Room for every definition dropped, written in place (an operation may
    // define a great many; a document of many operations, none).
    if (!var_defs.empty()) {
      size_t dropped_end = dropped.size();
      dropped.resize(dropped_end + var_defs.size());
      for (int32_t d : var_defs) {
        const std::string_view name = VariableDefinitionName(d);
        if (in_use.Has(name)) {
          keep_defs.push_back(d);
          defined.push_back(d);
        } else {
          dropped[dropped_end++] = d;
        }
      }
      dropped.resize(dropped_end);
    }
    if (keep_defs.size() != var_defs.size()) {
      ast::Document& own = Own();
      const ast::RefList kept_list = own.Refs.NewList(keep_defs);
      ast::OperationDefinition& rec = own.OperationDefinitions[op_ref];
      rec.VariableDefinitions.Refs = kept_list;
      rec.HasVariableDefinitions = !keep_defs.empty();
      out_.Edited = true;
    }

    if (kept == kRemoved) Remove(op_ref);
  }

  // The operation's root node goes at the end of the run.
  void Remove(int32_t op_ref) {
    s_.removed.push_back(op_ref);
    out_.Edited = true;
  }

  // The document the edits go to, asked for at the first one.
  ast::Document& Own() {
    if (own_ == nullptr) {
      own_ = &edit_();
      doc_ = own_;
    }
    return *own_;
  }

  std::string_view VariableDefinitionName(int32_t def) const {
    return doc_->VariableValueNameBytes(doc_->VariableDefinitions[def].VariableValue.Ref);
  }

  // ---- Selections ------------------------------------------------------------

  // The current operation's entry in the pruned paths, made when first
  // needed; an operation met again under the same key adds to its entry.
  std::vector<gqltypes::Path>& Entry() {
    if (entry_ == kNoEntry) {
      for (size_t i = 0; i < out_.PrunedPaths.size() && entry_ == kNoEntry; ++i) {
        const gqltypes::OperationKey& k = out_.PrunedPaths[i].first;
        if (k.Kind == key_kind_ && k.Name == key_name_) entry_ = i;
      }
      if (entry_ == kNoEntry) {
        out_.PrunedPaths.emplace_back(gqltypes::OperationKey{key_kind_, std::string(key_name_)},
                                      std::vector<gqltypes::Path>{});
        entry_ = out_.PrunedPaths.size() - 1;
      }
    }
    return out_.PrunedPaths[entry_].second;
  }

  void Record(std::string_view last = {}) {
    std::vector<gqltypes::PathItem> items;
    items.reserve(path_.size() + 1);
    for (std::string_view p : path_) items.emplace_back(std::string(p));
    if (!last.empty()) items.emplace_back(std::string(last));
    Entry().emplace_back(std::move(items));
  }

  // The rules below a field rule: its own set, else its type block's set.
  const SelectionSet* AccessSetOf(const access_ast::Field& rule) const {
    if (rule.SelectionSet != nullptr) return rule.SelectionSet;
    if (rule.TypeName && access_ != nullptr) {
      if (const access_ast::TypeDefinition* t = access_->Types.Find(*rule.TypeName)) return t->SelectionSet;
    }
    return nullptr;
  }

  // Filters one selection set; the same ref when nothing changed, a new set
  // when something did, kRemoved when nothing is kept.
  int32_t FilterSet(int32_t set_ref, const SelectionSet* rules, std::optional<int64_t> budget) {
    if ((budget && *budget < 0) || depth_ >= kMaxFilterDepth) {
      Record();
      return kRemoved;
    }
    // Under a wildcard that names no field, a set whose every selection
    // stays as it is stays itself: it is read once, without the rules. A
    // set that does not is walked as below, and so is all of it (its sets
    // are not read once more for the same question).
    bool read_whole = false;
    if (budget && rules != nullptr && rules->Fields.empty() && read_whole_ && !walking_rest_) {
      const size_t used = s_.used.size();
      if (KeptWhole(set_ref, *budget, depth_)) return set_ref;
      s_.used.resize(used);
      read_whole = walking_rest_ = true;
    }
    ++depth_;
    // A list's view stays valid while the walk makes new lists.
    const std::span<const int32_t> list = doc_->Refs.View(doc_->SelectionSets[set_ref].SelectionRefs);
    const size_t mark = scratch_.size();
    bool changed = false;
    for (const int32_t sel_ref : list) {
      const int32_t kept = FilterSelection(sel_ref, rules, budget);
      if (kept != sel_ref) changed = true;
      if (kept != kRemoved) scratch_.push_back(kept);
    }
    --depth_;
    if (read_whole) walking_rest_ = false;
    int32_t result = set_ref;
    if (scratch_.size() == mark) {
      result = kRemoved;
    } else if (changed) {
      ast::SelectionSet copy = doc_->SelectionSets[set_ref];
      ast::Document& own = Own();
      copy.SelectionRefs = own.Refs.NewList(std::span<const int32_t>(scratch_.data() + mark, scratch_.size() - mark));
      own.SelectionSets.push_back(copy);
      result = static_cast<int32_t>(doc_->SelectionSets.size() - 1);
    }
    scratch_.resize(mark);
    return result;
  }

  // Whether FilterSet keeps the set `set_ref` as it is, at `depth`, under
  // rules that name no field and a wildcard's `budget`: every selection a
  // field, or an inline fragment with a set, and every set below within the
  // budget and the depth bound and not empty. Gathers the variables of
  // what it reads (when `collect_`); the caller drops them on false.
  bool KeptWhole(int32_t set_ref, int64_t budget, int depth) const {
    if (budget < 0 || depth >= kMaxFilterDepth) return false;
    const std::span<const int32_t> list = doc_->Refs.View(doc_->SelectionSets[set_ref].SelectionRefs);
    if (list.empty()) return false;
    for (const int32_t sel_ref : list) {
      const ast::Selection sel = doc_->Selections[sel_ref];
      if (sel.Kind == ast::SelectionKindInlineFragment) {
        const ast::InlineFragment& frag = doc_->InlineFragments[sel.Ref];
        if (!frag.HasSelections || frag.SelectionSet < 0) return false;
        if (collect_ && frag.HasDirectives) CollectDirectives(doc_->Refs.View(frag.Directives.Refs), s_.used);
        if (!KeptWhole(frag.SelectionSet, budget, depth + 1)) return false;
        continue;
      }
      if (sel.Kind != ast::SelectionKindField) return false;
      const ast::Field& field = doc_->Fields[sel.Ref];
      if (collect_) CollectField(field);
      if (!field.HasSelections || field.SelectionSet < 0) continue;
      if (doc_->Input.ByteSlice(field.Name) == "__typename") {
        if (collect_) CollectSet(field.SelectionSet);
        continue;
      }
      if (!KeptWhole(field.SelectionSet, budget - 1, depth + 1)) return false;
    }
    return true;
  }

  int32_t NewSelection(ast::SelectionKind kind, int32_t ref) {
    Own().Selections.push_back(ast::Selection{kind, ref});
    return static_cast<int32_t>(doc_->Selections.size() - 1);
  }

  int32_t FilterSelection(int32_t sel_ref, const SelectionSet* rules, std::optional<int64_t> budget) {
    const ast::Selection sel = doc_->Selections[sel_ref];
    if (sel.Kind == ast::SelectionKindInlineFragment) {
      const ast::InlineFragment frag = doc_->InlineFragments[sel.Ref];
      if (!frag.HasSelections || frag.SelectionSet < 0) return kRemoved;
      const size_t used = s_.used.size();
      if (collect_ && frag.HasDirectives) CollectDirectives(doc_->Refs.View(frag.Directives.Refs), s_.used);
      const int32_t set = FilterSet(frag.SelectionSet, rules, budget);
      if (set == kRemoved) {
        s_.used.resize(used);
        return kRemoved;
      }
      if (set == frag.SelectionSet) return sel_ref;
      ast::InlineFragment copy = frag;
      copy.SelectionSet = set;
      Own().InlineFragments.push_back(copy);
      return NewSelection(ast::SelectionKindInlineFragment, static_cast<int32_t>(doc_->InlineFragments.size() - 1));
    }
    if (sel.Kind != ast::SelectionKindField) return kRemoved;  // spreads are inlined before filtering

    // What the walk reads of the field and may change, copied out: the
    // records the walk appends may move the field's. The record is copied
    // whole only when something changed.
    const ast::Field& read = doc_->Fields[sel.Ref];
    const std::string_view name = doc_->Input.ByteSlice(read.Name);
    if (name == "__typename") {
      // Kept with all it holds.
      if (collect_) {
        CollectField(read);
        if (read.HasSelections && read.SelectionSet >= 0) CollectSet(read.SelectionSet);
      }
      return sel_ref;
    }
    ast::RefList arguments = doc_->FieldArgumentRefs(read);
    bool has_arguments = read.HasArguments;
    const ast::RefList directives = read.HasDirectives ? doc_->FieldDirectiveRefs(read) : ast::RefList{};
    int32_t selection_set = read.HasSelections ? read.SelectionSet : -1;
    if (rules == nullptr) {
      Record(name);
      return kRemoved;
    }
    const access_ast::Field* rule = rules->Fields.Find(name);
    if (rule == nullptr && !budget) {
      Record(name);
      return kRemoved;
    }
    bool changed = false;
    if (rule != nullptr) changed = FilterArguments(arguments, has_arguments, rule->Arguments, name);
    const size_t used = s_.used.size();
    if (collect_) {
      if (has_arguments) CollectArguments(doc_->Refs.View(arguments), s_.used);
      CollectDirectives(doc_->Refs.View(directives), s_.used);
    }
    if (selection_set >= 0) {
      const SelectionSet* nested = budget ? &kNoRules : AccessSetOf(*rule);
      const std::optional<int64_t> nested_budget =
          budget ? std::optional<int64_t>(*budget - 1) : (nested != nullptr ? nested->FullSelection : std::nullopt);
      path_.push_back(name);
      const int32_t set = FilterSet(selection_set, nested, nested_budget);
      path_.pop_back();
      if (set == kRemoved) {
        s_.used.resize(used);
        return kRemoved;
      }
      if (set != selection_set) {
        selection_set = set;
        changed = true;
      }
    }
    if (!changed) return sel_ref;
    ast::Field copy = doc_->Fields[sel.Ref];
    ast::Document& own = Own();
    own.SetFieldArgumentRefs(copy, arguments);
    copy.HasArguments = has_arguments;
    if (copy.HasSelections) copy.SelectionSet = selection_set;
    own.Fields.push_back(copy);
    return NewSelection(ast::SelectionKindField, static_cast<int32_t>(doc_->Fields.size() - 1));
  }

  // ---- Arguments and input values -------------------------------------------

  void Message(std::string_view field, std::string_view what) { out_.Messages.push_back(fmt::format("{} ({})", field, what)); }

  // Filters a field's arguments by the rule's list; true when the field's
  // argument list changed (`arguments` and `has_arguments` then say how).
  bool FilterArguments(ast::RefList& arguments, bool& has_arguments, const access_ast::List<ArgumentDefinition>& defs,
                       std::string_view name) {
    if (defs.empty() || !has_arguments) return false;
    const std::span<const int32_t> args = doc_->Refs.View(arguments);
    std::vector<int32_t>& kept = s_.args;
    kept.clear();
    bool changed = false;
    for (int32_t arg_ref : args) {
      const ast::Argument arg = doc_->Arguments[arg_ref];
      const std::string_view arg_name = doc_->Input.ByteSlice(arg.Name);
      const ArgumentDefinition* def = nullptr;
      for (const ArgumentDefinition& d : defs) {
        if (d.Name == arg_name) {
          def = &d;
          break;
        }
      }
      if (def == nullptr) {
        Message(name, arg_name);
        changed = true;
        continue;
      }
      const access_ast::InputDefinition* block = access_ != nullptr ? access_->Inputs.Find(def->InputType) : nullptr;
      if (block == nullptr) {
        out_.MissingInputTypes.push_back(MissingInputType{std::string(arg_name), std::string(def->InputType)});
        LogMissingInputType(out_.MissingInputTypes.back());
        kept.push_back(arg_ref);
        continue;
      }
      // An input block without a set allows no input field.
      const SelectionSet* rules = block->SelectionSet != nullptr ? block->SelectionSet : &kNoRules;
      field_ = name;
      vpath_.assign(arg_name);
      const ValueResult r = FilterValue(arg.Value, rules, 0);
      if (r.remove) {
        Message(name, arg_name);
        changed = true;
        continue;
      }
      if (r.changed) {
        ast::Argument copy = arg;
        copy.Value = r.value;
        Own().Arguments.push_back(copy);
        kept.push_back(static_cast<int32_t>(doc_->Arguments.size() - 1));
        changed = true;
        continue;
      }
      kept.push_back(arg_ref);
    }
    if (changed) {
      arguments = Own().Refs.NewList(kept);
      has_arguments = !kept.empty();
    }
    return changed;
  }

  // Runs `f` with ".name" or "[i]" appended to the value path.
  template <class F>
  auto WithPath(std::string_view sep, std::string_view part, F&& f) {
    const size_t len = vpath_.size();
    vpath_ += sep;
    vpath_ += part;
    auto r = f();
    vpath_.resize(len);
    return r;
  }

  template <class F>
  auto WithIndex(size_t i, F&& f) {
    const size_t len = vpath_.size();
    fmt::format_to(std::back_inserter(vpath_), "[{}]", i);
    auto r = f();
    vpath_.resize(len);
    return r;
  }

  void LogUnknownValue(const ast::Value& v) {
    if (auto e = log::Debug(); e.Enabled()) {
      auto text = doc_->PrintValueBytes(v);
      e.Str("fieldPath", vpath_).Str("value", text ? *text : std::string()).Msg("Unknown Value Type");
    }
  }

  // Ends the filtering of a list or object value whose kept items are the
  // working values from `mark`: the value itself when nothing changed, else
  // a new record of the same kind holding them.
  template <class Record>
  ValueResult Rewritten(ast::RecordArray<Record> ast::Document::*array, Record copy, size_t mark,
                        bool changed, ValueResult r) {
    if (changed) {
      ast::Document& own = Own();
      copy.Refs = own.Refs.NewList(std::span<const int32_t>(s_.values.data() + mark, s_.values.size() - mark));
      ast::RecordArray<Record>& records = own.*array;
      records.push_back(copy);
      r.value.Ref = static_cast<int32_t>(records.size() - 1);
      r.changed = true;
    }
    s_.values.resize(mark);
    return r;
  }

  // A value of the document under the input rules `rules`.
  ValueResult FilterValue(const ast::Value& v, const SelectionSet* rules, int depth) {
    ValueResult r{v, false, false};
    if (rules == nullptr) return r;
    if (depth >= kMaxFilterDepth) {
      r.remove = true;
      return r;
    }
    switch (v.Kind) {
      case ast::ValueKindVariable:
        FilterVariable(doc_->VariableValueNameBytes(v.Ref), rules, depth);
        return r;
      case ast::ValueKindList: {
        const ast::ListValue list = doc_->ListValues[v.Ref];
        const std::span<const int32_t> items = doc_->Refs.View(list.Refs);
        const size_t mark = s_.values.size();
        bool changed = false;
        for (size_t i = 0; i < items.size(); ++i) {
          const ast::Value item = doc_->Values[items[i]];
          const ValueResult ir = WithIndex(i, [&] { return FilterValue(item, rules, depth + 1); });
          if (ir.remove) {
            Message(field_, fmt::format("{}[{}]", vpath_, i));
            changed = true;
          } else if (ir.changed) {
            s_.values.push_back(Own().AddValue(ir.value));
            changed = true;
          } else {
            s_.values.push_back(items[i]);
          }
        }
        return Rewritten(&ast::Document::ListValues, list, mark, changed, r);
      }
      case ast::ValueKindObject: {
        const ast::ObjectValue obj = doc_->ObjectValues[v.Ref];
        const std::span<const int32_t> fields = doc_->Refs.View(obj.Refs);
        const size_t mark = s_.values.size();
        bool changed = false;
        for (int32_t f_ref : fields) {
          const ast::ObjectField of = doc_->ObjectFields[f_ref];
          const std::string_view fname = doc_->Input.ByteSlice(of.Name);
          const access_ast::Field* rule = rules->Fields.Find(fname);
          // A field without a rule goes; so does one whose value cannot be examined.
          const ValueResult fr = WithPath(".", fname, [&] {
            ValueResult vr{of.Value, false, true};
            if (rule != nullptr) vr = FilterValue(of.Value, rule->SelectionSet, depth + 1);
            if (vr.remove) Message(field_, vpath_);
            return vr;
          });
          if (fr.remove) {
            changed = true;
          } else if (fr.changed) {
            ast::ObjectField copy = of;
            copy.Value = fr.value;
            Own().ObjectFields.push_back(copy);
            s_.values.push_back(static_cast<int32_t>(doc_->ObjectFields.size() - 1));
            changed = true;
          } else {
            s_.values.push_back(f_ref);
          }
        }
        return Rewritten(&ast::Document::ObjectValues, obj, mark, changed, r);
      }
      case ast::ValueKindString:
      case ast::ValueKindBoolean:
      case ast::ValueKindInteger:
      case ast::ValueKindFloat:
      case ast::ValueKindNull:
      case ast::ValueKindEnum:
        LogUnknownValue(v);
        return r;
      default:
        r.remove = true;  // a kind this filter cannot examine
        return r;
    }
  }

  // A variable under the input rules: its value when the request supplies
  // one, else its definition's default.
  void FilterVariable(std::string_view name, const SelectionSet* rules, int depth) {
    // Defaults hold no variables, so this never nests.
    s_.outer.assign(vpath_);
    vpath_.assign("$");
    vpath_ += name;
    FilterVariableValue(name, rules, depth);
    vpath_.assign(s_.outer);
  }

  // The supplied value and the definition's default are both examined: the
  // default is what runs when no value is supplied, and a default left
  // unexamined would still carry the fields the rules remove.
  void FilterVariableValue(std::string_view name, const SelectionSet* rules, int depth) {
    out_.ReadVariables = true;
    if (vars_ != nullptr) {
      auto it = vars_->find(name);
      if (it != vars_->end()) FilterJson(it->second, rules, depth);
    }
    for (int32_t d : var_defs_) {
      if (VariableDefinitionName(d) != name) continue;
      const ast::DefaultValue def = doc_->VariableDefinitions[d].DefaultValue;
      if (!def.IsDefined) return;
      const ValueResult r = FilterValue(def.Value, rules, depth + 1);
      if (r.remove) {
        Message(field_, vpath_);
        Own().VariableDefinitions[d].DefaultValue.IsDefined = false;
        out_.Edited = true;
      } else if (r.changed) {
        Own().VariableDefinitions[d].DefaultValue.Value = r.value;
        out_.Edited = true;
      }
      return;
    }
  }

  // A decoded variable value under the input rules; disallowed members are
  // deleted from it.
  void FilterJson(JsonValue& d, const SelectionSet* rules, int depth) {
    if (rules == nullptr || d.IsNull()) return;
    if (depth >= kMaxFilterDepth) {
      // Too deep to examine: nothing of it is forwarded.
      Message(field_, vpath_);
      d = JsonValue();
      return;
    }
    if (d.IsArray()) {
      JsonValue::Array& items = d.MutableArray();
      for (size_t i = 0; i < items.size(); ++i) {
        WithIndex(i, [&] {
          FilterJson(items[i], rules, depth + 1);
          return 0;
        });
      }
      return;
    }
    if (d.IsObject()) {
      JsonValue::Object& members = d.MutableObject();
      for (auto it = members.begin(); it != members.end();) {
        const access_ast::Field* rule = rules->Fields.Find(it->first);
        const size_t len = vpath_.size();
        vpath_ += '.';
        vpath_ += it->first;
        if (rule == nullptr) {
          Message(field_, vpath_);
          it = members.erase(it);
        } else {
          FilterJson(it->second, rule->SelectionSet, depth + 1);
          ++it;
        }
        vpath_.resize(len);
      }
      return;
    }
    if (auto e = log::Debug(); e.Enabled()) {
      auto text = libs::base::MarshalJson(d);
      e.Str("fieldPath", vpath_).RawJson("variable", text ? *text : "null").Msg("Unknown Variable Type");
    }
  }

  // ---- Variables a kept operation uses ------------------------------------------

  void CollectDirectives(std::span<const int32_t> directives, std::vector<std::string_view>& used) const {
    for (int32_t dir : directives) {
      const ast::Directive& d = doc_->Directives[dir];
      if (d.HasArguments) CollectArguments(doc_->Refs.View(doc_->DirectiveArgumentRefs(d)), used);
    }
  }

  void CollectArguments(std::span<const int32_t> args, std::vector<std::string_view>& used) const {
    for (int32_t a : args) CollectValue(doc_->Arguments[a].Value, used);
  }

  void CollectValue(const ast::Value& root, std::vector<std::string_view>& used) const {
    // Most values are a variable or a scalar: no stack for them.
    if (root.Kind == ast::ValueKindVariable) {
      used.push_back(doc_->VariableValueNameBytes(root.Ref));
      return;
    }
    if (root.Kind != ast::ValueKindList && root.Kind != ast::ValueKindObject) return;
    std::vector<ast::Value>& stack = s_.value_stack;
    stack.clear();
    stack.push_back(root);
    while (!stack.empty()) {
      const ast::Value v = stack.back();
      stack.pop_back();
      if (v.Kind == ast::ValueKindVariable) {
        used.push_back(doc_->VariableValueNameBytes(v.Ref));
      } else if (v.Kind == ast::ValueKindList) {
        for (int32_t item : doc_->Refs.View(doc_->ListValues[v.Ref].Refs)) stack.push_back(doc_->Values[item]);
      } else if (v.Kind == ast::ValueKindObject) {
        for (int32_t f : doc_->Refs.View(doc_->ObjectValues[v.Ref].Refs)) stack.push_back(doc_->ObjectFields[f].Value);
      }
    }
  }

  // A kept field's own arguments and directives.
  void CollectField(const ast::Field& f) const {
    if (f.HasArguments) CollectArguments(doc_->Refs.View(doc_->FieldArgumentRefs(f)), s_.used);
    if (f.HasDirectives) CollectDirectives(doc_->Refs.View(doc_->FieldDirectiveRefs(f)), s_.used);
  }

  // Everything below a set kept as it is without being walked (the set of
  // a `__typename`).
  void CollectSet(int32_t root) const {
    std::vector<int32_t>& sets = s_.sets;
    sets.clear();
    sets.push_back(root);
    while (!sets.empty()) {
      const int32_t set = sets.back();
      sets.pop_back();
      for (int32_t sel_ref : doc_->Refs.View(doc_->SelectionSets[set].SelectionRefs)) {
        const ast::Selection sel = doc_->Selections[sel_ref];
        if (sel.Kind == ast::SelectionKindField) {
          const ast::Field& f = doc_->Fields[sel.Ref];
          CollectField(f);
          if (f.HasSelections && f.SelectionSet >= 0) sets.push_back(f.SelectionSet);
        } else if (sel.Kind == ast::SelectionKindInlineFragment) {
          const ast::InlineFragment& fr = doc_->InlineFragments[sel.Ref];
          if (fr.HasDirectives) CollectDirectives(doc_->Refs.View(fr.Directives.Refs), s_.used);
          if (fr.HasSelections && fr.SelectionSet >= 0) sets.push_back(fr.SelectionSet);
        }
      }
    }
  }

  const bool read_whole_;  // sets kept whole are read once (FilterSet)
  const AccessDocument* access_;
  // Read through `doc_`: the caller's document until the first edit, then
  // the one `edit_` gave, which holds the same records and takes the edits.
  const ast::Document* doc_;
  ast::Document* own_ = nullptr;
  const std::function<ast::Document&()>& edit_;
  JsonValue::Object* vars_;
  FilterResult& out_;
  static constexpr size_t kNoEntry = SIZE_MAX;
  Scratch& s_;
  size_t entry_ = kNoEntry;               // the current operation's entry in PrunedPaths
  gqltypes::OperationKind key_kind_ = gqltypes::OperationKind::kUnknown;
  std::string_view key_name_;
  std::span<const int32_t> var_defs_;     // the current operation's variable definitions
  std::vector<std::string_view>& path_;   // field names from the root
  std::vector<int32_t>& scratch_;         // kept selections, one slice per open set
  std::string& vpath_;                    // the current value path
  std::string_view field_;                // the field whose arguments are examined
  int depth_ = 0;
  bool walking_rest_ = false;  // inside a set that KeptWhole turned down
  bool collect_ = false;       // the operation defines variables: gather those its kept selections use
};

}  // namespace

bool MayReadVariableValues(const AccessDocument* access) { return access != nullptr && !access->Inputs.empty(); }

bool MayEditVariables(const AccessDocument* access, const ast::Document& operation, const JsonValue* variables) {
  if (variables == nullptr || !variables->IsObject() || variables->AsObject().empty()) return false;
  // Values are read under input blocks only, and deleted only for the
  // definitions an operation loses.
  if (MayReadVariableValues(access)) return true;
  for (const ast::Node& n : operation.RootNodes) {
    if (n.Kind == ast::NodeKindOperationDefinition && operation.OperationDefinitions[n.Ref].HasVariableDefinitions) {
      return true;
    }
  }
  return false;
}

namespace {

// One filtering on the thread's scratch, with `edit` giving the document
// the filter changes.
FilterResult Run(const AccessDocument* access, const ast::Document& operation,
                 const std::function<ast::Document&()>& edit, JsonValue* variables, bool read_whole) {
  FilterResult out;
  Scratch& s = tls_scratch;
  s.Clear();
  Process(access, operation, edit, variables, out, s, read_whole).Run();
  return out;
}

// Filters `operation` where it is.
FilterResult RunInPlace(const AccessDocument* access, ast::Document& operation, JsonValue* variables,
                        bool read_whole) {
  const std::function<ast::Document&()> edit = [&operation]() -> ast::Document& { return operation; };
  return Run(access, operation, edit, variables, read_whole);
}

}  // namespace

FilterResult Filter(const AccessDocument* access, ast::Document& operation, JsonValue* variables) {
  return RunInPlace(access, operation, variables, true);
}

FilterResult FilterCopyOnEdit(const AccessDocument* access, const ast::Document& operation,
                              const std::function<ast::Document&()>& edit, JsonValue* variables) {
  return Run(access, operation, edit, variables, true);
}

namespace internal {

FilterResult FilterWalkingEverySet(const AccessDocument* access, ast::Document& operation, JsonValue* variables) {
  return RunInPlace(access, operation, variables, false);
}

}  // namespace internal

}  // namespace quorb::gql::access::access_filter
