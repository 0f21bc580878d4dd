/*
 * Reduces a schema's introspection data to what an access document allows. One object does one
 * reduction: the operation blocks seed two work lists, and named rules are worked off before
 * wildcards, since a rule can queue a wildcard but a wildcard queues no rules. Each reduced type
 * is united with earlier results in a slot per source type. After that the types that kept types
 * refer to are copied whole, into empty slots alone, so they never widen a reduction. Last, the
 * slots are put in source order and moved into the answer.
 */
#include "gql/access/introspect_access/introspect_access.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "libs/base/json_value.h"
#include "libs/log/log.h"

namespace quorb::gql::access::introspect_access {

namespace intro = pkg::introspection;
namespace log = libs::log;
using access_ast::AccessDocument;
using access_ast::SelectionSet;

namespace {

// With is_transparent here and std::equal_to<> in the map, a string key can be looked up by a view
// without building a temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The named type at the bottom of a reference.
const intro::TypeRef& Named(const intro::TypeRef& ref) {
  // List and non-null wrappers carry what they wrap in OfType, so [User] gives User and a bare
  // User gives itself. The result points into ref and must not outlive it.
  const intro::TypeRef* r = &ref;
  while (r->OfType) r = r->OfType.get();
  return *r;
}

// Wrappers are looked through, so a list of strings counts as a scalar field and stays at wildcard
// depth 0.
bool IsPrimitive(const intro::TypeRef& ref) {
  const intro::TypeKind k = Named(ref).Kind;
  return k == intro::TypeKind::SCALAR || k == intro::TypeKind::ENUM;
}

class SchemaAccess {
 public:
  SchemaAccess(const intro::Data& data, const AccessDocument& access) : data_(data), access_(access) {}

  Expected<std::unique_ptr<intro::Data>> Filter() {
    const intro::Schema& src = data_.Schema;
    // Never destroyed: host threads filter answers while the host exits.
    static const std::vector<intro::FullType>& kNoTypes = *new std::vector<intro::FullType>();
    types_ = src.Types ? &*src.Types : &kNoTypes;
    // One slot per source type, at the same index; an empty slot means not kept. The size is fixed
    // from here on, so references into the vector hold.
    kept_.resize(types_->size());
    best_wild_.assign(types_->size(), -1);
    for (size_t i = 0; i < types_->size(); ++i) {
      const intro::FullType& t = (*types_)[i];
      // emplace leaves an existing entry alone: if two types share kind and name, references
      // resolve to the first.
      index_.emplace(KeyOf(t.Kind, t.Name), i);
    }
    std::tie(query_, mutation_, subscription_) = src.TypeNames();

    // Root sets: every block whose keyword names a type in any letter case.
    for (size_t i = 0; i < types_->size(); ++i) {
      for (const auto& [keyword, block] : access_.Operations.Ordered()) {
        if (!libs::base::EqualFoldAscii(keyword, (*types_)[i].Name)) continue;
        const SelectionSet* rules = block->SelectionSet;
        if (rules != nullptr && rules->FullSelection) {
          wild_.push({*rules->FullSelection, i});
        } else {
          rule_work_.push_back({i, rules});
        }
      }
    }
    // Draining each list once is enough: ReduceByRules may add to both, ReduceByWildcard only to
    // wild_.
    while (!rule_work_.empty()) {
      const RuleWork w = rule_work_.back();
      rule_work_.pop_back();
      if (!Step()) return Overrun();
      ReduceByRules(w.type, w.rules);
    }
    while (!wild_.empty()) {
      // The heap gives the largest budget first and each step down queues one less, so the first
      // reduction of a type is also its deepest.
      const auto [budget, type] = wild_.top();
      wild_.pop();
      // An entry that brings no more depth is dropped before it costs a step. Since the values
      // start at -1, the second test lets a negative depth through to ReduceByWildcard, which
      // keeps nothing for it.
      if (budget <= best_wild_[type] && best_wild_[type] >= 0) continue;
      if (!Step()) return Overrun();
      best_wild_[type] = budget;
      ReduceByWildcard(type, budget);
    }
    // Must run before Answer, which keeps a directive's argument only if its type is kept.
    KeepSkipAndIncludeArguments();
    AddNestedTypes();
    return Answer();
  }

 private:
  struct RuleWork {
    size_t type;
    const SelectionSet* rules;
  };

  // One counter serves both work lists: step number kMaxWork still runs, the next makes Filter
  // return an error.
  bool Step() { return ++work_ <= kMaxWork; }
  static tl::unexpected<Error> Overrun() {
    return Unexpected(libs::pkgerrors::New("introspection access filter: schema too large to reduce"));
  }

  // The kind is part of the key, so a reference must agree in kind and name. Find builds the same
  // form by hand; the two must stay alike.
  static std::string KeyOf(intro::TypeKind kind, std::string_view name) {
    std::string key = intro::String(kind);
    key += '_';
    key += name;
    return key;
  }

  // The source index of the type a reference names, if the data has it.
  std::optional<size_t> Find(const intro::TypeRef& ref) {
    // The key is built in a member buffer to reuse its memory, so Find is not const and one object
    // cannot serve two threads.
    const intro::TypeRef& n = Named(ref);
    key_buf_ = intro::String(n.Kind);
    key_buf_ += '_';
    if (n.Name) key_buf_ += *n.Name;
    auto it = index_.find(std::string_view(key_buf_));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // A copy of a source type without its field, input-field and interface
  // lists (each present and empty when the source has it).
  intro::FullType Shell(size_t i) const {
    const intro::FullType& s = (*types_)[i];
    intro::FullType t;
    t.Kind = s.Kind;
    t.Name = s.Name;
    t.Description = s.Description;
    // An empty list lets callers push without a check once they know the source has that list; one
    // the source lacks stays absent.
    if (s.Fields) t.Fields.emplace();
    if (s.InputFields) t.InputFields.emplace();
    if (s.Interfaces) t.Interfaces.emplace();
    t.EnumValues = s.EnumValues;
    t.PossibleTypes = s.PossibleTypes;
    return t;
  }

  // The source's interfaces of a type that the reduced type still
  // implements: each interface field present with the same type.
  void KeepInterfaces(size_t i, intro::FullType& t) {
    // Call this once t has its fields. Only the named types are compared, so ID and ID! agree.
    // Node needs id: User reduced to id still implements it, User reduced to name does not.
    const intro::FullType& s = (*types_)[i];
    if (!s.Interfaces) return;
    for (const intro::TypeRef& iface : *s.Interfaces) {
      std::optional<size_t> at = Find(iface);
      bool implements = true;
      if (at && (*types_)[*at].Fields) {
        for (const intro::Field& f : *(*types_)[*at].Fields) {
          const intro::Field* mine = nullptr;
          if (t.Fields) {
            for (const intro::Field& g : *t.Fields) {
              if (g.Name == f.Name) mine = &g;
            }
          }
          if (mine == nullptr || !(Named(mine->Type).Kind == Named(f.Type).Kind &&
                                   Named(mine->Type).Name == Named(f.Type).Name)) {
            implements = false;
            break;
          }
        }
      }
      if (implements) t.Interfaces->push_back(iface);
    }
  }

  // A reduced type joins the answer: united with what is already kept.
  void Emit(size_t i, intro::FullType t) {
    const bool root = !t.Name.empty() && (t.Name == query_ || t.Name == mutation_ || t.Name == subscription_);
    if (root) {
      // A root without fields is left out and its flag stays unset, so rules that name only a
      // missing field give an answer without a query type. Other types are kept even with no
      // fields.
      if (!t.Fields || t.Fields->empty()) return;
      if (t.Name == query_) query_kept_ = true;
      if (t.Name == mutation_) mutation_kept_ = true;
      if (t.Name == subscription_) subscription_kept_ = true;
    }
    std::optional<intro::FullType>& k = kept_[i];
    if (!k) {
      k = std::move(t);
      return;
    }
    // Enum values and possible types need no merge: both sides copied them whole from the same
    // source type. New entries are appended as they are reached; Answer restores the order.
    if (t.Fields) {
      if (!k->Fields) k->Fields.emplace();
      for (intro::Field& f : *t.Fields) {
        auto it = std::find_if(k->Fields->begin(), k->Fields->end(), [&](const intro::Field& g) { return g.Name == f.Name; });
        if (it == k->Fields->end()) {
          k->Fields->push_back(std::move(f));
        } else if (f.Args) {
          // A field reached under two argument rules shows the arguments of both.
          if (!it->Args) it->Args.emplace();
          for (intro::InputValue& a : *f.Args) {
            const bool have = std::any_of(it->Args->begin(), it->Args->end(),
                                          [&](const intro::InputValue& b) { return b.Name == a.Name; });
            if (!have) it->Args->push_back(std::move(a));
          }
        }
      }
    }
    if (t.InputFields) {
      if (!k->InputFields) k->InputFields.emplace();
      for (intro::InputValue& f : *t.InputFields) {
        const bool have = std::any_of(k->InputFields->begin(), k->InputFields->end(),
                                      [&](const intro::InputValue& g) { return g.Name == f.Name; });
        if (!have) k->InputFields->push_back(std::move(f));
      }
    }
    if (t.Interfaces) {
      if (!k->Interfaces) k->Interfaces.emplace();
      for (intro::TypeRef& r : *t.Interfaces) {
        const bool have = std::any_of(k->Interfaces->begin(), k->Interfaces->end(), [&](const intro::TypeRef& g) {
          return g.Kind == r.Kind && g.Name == r.Name;
        });
        if (!have) k->Interfaces->push_back(std::move(r));
      }
    }
  }

  // The rule's own set comes first, then the block of the type it names: in user: U the fields
  // come from type U. With neither the result is null, which reduces the field's type to no
  // fields.
  const SelectionSet* RulesBelow(const access_ast::Field& rule) const {
    if (rule.SelectionSet != nullptr) return rule.SelectionSet;
    if (rule.TypeName) {
      if (const auto* t = access_.Types.Find(*rule.TypeName)) return t->SelectionSet;
    }
    return nullptr;
  }

  // The fields of a type that rules name, the rules handed to the types
  // below, and the input types that the kept arguments reach.
  void ReduceByRules(size_t i, const SelectionSet* rules) {
    // Rules are told apart by address. With type U { friends: U }, the rules below friends are the
    // same block again, so the second visit to User ends here.
    if (!visited_.insert({i, rules}).second) return;
    intro::FullType t = Shell(i);
    const intro::FullType& s = (*types_)[i];
    // What the field rules hand down is gathered here, one entry per target type, before it is
    // queued. Two fields that lead to the same type thus share one merged rule set.
    struct Nested {
      size_t type;
      const SelectionSet* rules;
      std::optional<int64_t> budget;
    };
    std::vector<Nested> nested;
    if (rules != nullptr && s.Fields) {
      for (const auto& [name, rule] : rules->Fields.Ordered()) {
        for (const intro::Field& f : *s.Fields) {
          if (f.Name != name) continue;
          intro::Field kept = f;
          const SelectionSet* below = RulesBelow(*rule);
          std::vector<size_t> targets;
          if (std::optional<size_t> at = Find(f.Type)) {
            const intro::FullType& ft = (*types_)[*at];
            // Rules below a union field speak of its members' fields, so each member gets them.
            // With search { title }, Post keeps title and User is kept with no fields. The union
            // itself comes in later, as the type the kept field refers to.
            if (ft.Kind == intro::TypeKind::UNION && ft.PossibleTypes && !ft.PossibleTypes->empty()) {
              for (const intro::TypeRef& m : *ft.PossibleTypes) {
                if (std::optional<size_t> mt = Find(m)) targets.push_back(*mt);
              }
            } else {
              targets.push_back(*at);
            }
          }
          for (size_t target : targets) {
            auto it = std::find_if(nested.begin(), nested.end(), [&](const Nested& n) { return n.type == target; });
            const std::optional<int64_t> budget = below != nullptr ? below->FullSelection : std::nullopt;
            if (it == nested.end()) {
              nested.push_back({target, below, budget});
            } else {
              it->rules = MergeCached(below, it->rules);
              it->budget = budget;
            }
          }
          FilterArguments(rule->Arguments, kept);
          t.Fields->push_back(std::move(kept));
        }
      }
    }
    KeepInterfaces(i, t);
    Emit(i, std::move(t));
    for (const Nested& n : nested) {
      if (n.budget) {
        wild_.push({*n.budget, n.type});
      } else {
        rule_work_.push_back({n.type, n.rules});
      }
    }
  }

  // Every field down to the wildcard's depth: all at a depth above 0, the
  // scalar and enumeration fields at 0.
  void ReduceByWildcard(size_t i, int64_t budget) {
    if (budget < 0) return;
    intro::FullType t = Shell(i);
    const intro::FullType& s = (*types_)[i];
    if (s.Fields) {
      for (const intro::Field& f : *s.Fields) {
        const bool primitive = IsPrimitive(f.Type);
        // With depth 1 on Query, user is kept and User queued with 0, where it keeps id, name,
        // email and role but drops friends and secret.
        if (budget == 0 && !primitive) continue;
        t.Fields->push_back(f);
        if (!primitive && budget > 0) {
          if (std::optional<size_t> at = Find(f.Type)) wild_.push({budget - 1, *at});
        }
      }
    }
    KeepInterfaces(i, t);
    Emit(i, std::move(t));
  }

  // Merges of rules registered for one type, made once per pair so that
  // rules met again are the same rules.
  const SelectionSet* MergeCached(const SelectionSet* base, const SelectionSet* other) {
    // visited_ knows rules by address, so a fresh merge on each round of a recursive rule would
    // never be recognised and the work would go on. Merged sets are made in arena_, a member, so
    // they last as long as the work lists that point to them.
    auto key = std::make_pair(base, other);
    auto it = merges_.find(key);
    if (it != merges_.end()) return it->second;
    const SelectionSet* m = access_parser::MergeSelectionSet(base, other, arena_);
    merges_.emplace(key, m);
    return m;
  }

  // The arguments that the rule's list names, in its order; input types
  // reached through input blocks are reduced and join the answer.
  void FilterArguments(const access_ast::List<access_ast::ArgumentDefinition>& defs, intro::Field& field) {
    // No argument list in the rule means no limit: query { user } shows id, filter and other.
    if (defs.empty() || !field.Args) return;
    std::vector<intro::InputValue> kept;
    // Marks the source arguments already used, so a name listed twice in the rule is kept once.
    std::vector<bool> taken(field.Args->size(), false);
    for (const access_ast::ArgumentDefinition& d : defs) {
      for (size_t k = 0; k < field.Args->size(); ++k) {
        const intro::InputValue& a = (*field.Args)[k];
        if (taken[k] || a.Name != d.Name) continue;
        taken[k] = true;
        // The block is found by the type name written in the rule, the type to reduce by the
        // schema's own reference. Without a block the argument still stays, and AddNestedTypes
        // supplies its type.
        if (const auto* block = access_.Inputs.Find(d.InputType)) {
          if (std::optional<size_t> at = Find(a.Type)) {
            ReduceInput(*at, block->SelectionSet, 0);
          } else {
            log::Debug().Str("name", a.Name).Msg("Input not found in schema");
          }
        } else {
          log::Debug().Str("name", d.InputType).Msg("Input not found in access file");
        }
        kept.push_back(a);
        break;
      }
    }
    field.Args = std::move(kept);
  }

  // An input type reduced to the input fields that the rules name.
  void ReduceInput(size_t i, const SelectionSet* rules, int depth) {
    // Recursion follows the nesting of the rules, not of the schema, so an input type that refers
    // to itself ends where the rules do. The depth limit bounds the stack.
    if (rules == nullptr || depth > access_ast::kMaxNestingDepth) return;
    const intro::FullType& s = (*types_)[i];
    if (!s.InputFields) return;
    intro::FullType t = Shell(i);
    for (const auto& [name, rule] : rules->Fields.Ordered()) {
      for (const intro::InputValue& f : *s.InputFields) {
        if (f.Name != name) continue;
        t.InputFields->push_back(f);
        if (rule->SelectionSet != nullptr) {
          // The inner type is emitted before the outer: name nested { a } on UserFilter keeps
          // Nested with a, then UserFilter with name and nested.
          if (std::optional<size_t> at = Find(f.Type)) ReduceInput(*at, rule->SelectionSet, depth + 1);
        }
        break;
      }
    }
    if (!t.InputFields->empty()) Emit(i, std::move(t));
  }

  // The directives include and skip may be used in every query: their
  // condition (the argument "if", a Boolean) is kept, with Boolean in the
  // answer. Other arguments that a schema gives them follow the rules like
  // any directive's: the types they name are not added for them.
  void KeepSkipAndIncludeArguments() {
    const intro::Schema& src = data_.Schema;
    if (!src.Directives) return;
    for (const intro::Directive& d : *src.Directives) {
      if ((d.Name != "include" && d.Name != "skip") || !d.Args) continue;
      for (const intro::InputValue& a : *d.Args) {
        const intro::TypeRef& named = Named(a.Type);
        if (a.Name != "if" || named.Kind != intro::TypeKind::SCALAR || named.Name != "Boolean") continue;
        std::optional<size_t> at = Find(a.Type);
        if (at && !kept_[*at]) kept_[*at] = (*types_)[*at];
      }
    }
  }

  // Every type that a kept type refers to joins the answer whole.
  void AddNestedTypes() {
    // Used as a stack. A type enters once, at the start or when its slot is filled, so cycles end;
    // the order is free because Answer goes by index.
    std::vector<size_t> queue;
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i]) queue.push_back(i);
    }
    auto add = [&](const intro::TypeRef& ref) {
      std::optional<size_t> at = Find(ref);
      // A filled slot is left alone, so a type cut by the rules is not widened. With node { id }
      // alone, Node's possible type User has an empty slot, so it comes in whole and brings Secret
      // and Role.
      if (at && !kept_[*at]) {
        kept_[*at] = (*types_)[*at];
        queue.push_back(*at);
      }
    };
    while (!queue.empty()) {
      const size_t i = queue.back();
      queue.pop_back();
      // add fills other, empty slots and never resizes kept_, so this reference stays valid
      // through the loops.
      const intro::FullType& t = *kept_[i];
      if (t.InputFields) {
        for (const auto& f : *t.InputFields) add(f.Type);
      }
      if (t.Fields) {
        for (const auto& f : *t.Fields) {
          add(f.Type);
          if (f.Args) {
            for (const auto& a : *f.Args) add(a.Type);
          }
        }
      }
      if (t.Interfaces) {
        for (const auto& r : *t.Interfaces) add(r);
      }
      if (t.PossibleTypes) {
        for (const auto& r : *t.PossibleTypes) add(r);
      }
    }
  }

  // Fields, input fields, arguments and interfaces in the source's order.
  template <class T, class Name>
  static void SortBySource(std::vector<T>& items, const std::optional<std::vector<T>>& source, Name&& name) {
    if (!source) return;
    std::unordered_map<std::string_view, size_t, StringHash, std::equal_to<>> pos;
    // Names the source lacks get SIZE_MAX and go last, in their given order, as the sort is
    // stable. The map holds views, so name must return a view into the item itself, not into a
    // temporary.
    for (size_t k = 0; k < source->size(); ++k) pos.emplace(name((*source)[k]), k);
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
      auto pa = pos.find(name(a));
      auto pb = pos.find(name(b));
      return (pa == pos.end() ? SIZE_MAX : pa->second) < (pb == pos.end() ? SIZE_MAX : pb->second);
    });
  }

  std::unique_ptr<intro::Data> Answer() {
    auto out = std::make_unique<intro::Data>();
    intro::Schema& schema = out->Schema;
    const intro::Schema& src = data_.Schema;
    if (query_kept_) schema.QueryType = src.QueryType;
    if (mutation_kept_) schema.MutationType = src.MutationType;
    if (subscription_kept_) schema.SubscriptionType = src.SubscriptionType;
    schema.Types.emplace();
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (!kept_[i]) continue;
      intro::FullType& t = *kept_[i];
      const intro::FullType& s = (*types_)[i];
      auto by_name = [](const auto& x) -> std::string_view { return x.Name; };
      if (t.Fields) {
        SortBySource(*t.Fields, s.Fields, by_name);
        for (intro::Field& f : *t.Fields) {
          if (!f.Args || !s.Fields) continue;
          for (const intro::Field& sf : *s.Fields) {
            if (sf.Name == f.Name) SortBySource(*f.Args, sf.Args, by_name);
          }
        }
      }
      if (t.InputFields) SortBySource(*t.InputFields, s.InputFields, by_name);
      if (t.Interfaces) {
        SortBySource(*t.Interfaces, s.Interfaces,
                     [](const intro::TypeRef& r) -> std::string_view { return r.Name ? std::string_view(*r.Name) : ""; });
      }
      // Moves the type out but leaves its slot engaged, so the directive loop below can still test
      // whether it was kept.
      schema.Types->push_back(std::move(t));
    }
    if (src.Directives) {
      schema.Directives.emplace();
      for (const intro::Directive& d : *src.Directives) {
        intro::Directive c;
        c.Name = d.Name;
        c.Description = d.Description;
        c.Locations = d.Locations;
        c.IsRepeatable = d.IsRepeatable;
        if (d.Args) {
          c.Args.emplace();
          for (const intro::InputValue& a : *d.Args) {
            std::optional<size_t> at = Find(a.Type);
            if (at && kept_[*at]) c.Args->push_back(a);
          }
        }
        schema.Directives->push_back(std::move(c));
      }
    }
    return out;
  }

  // The standard library has no hash for pairs. The factor makes the order count, as the key does:
  // base and other are not interchangeable.
  struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& p) const {
      return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
    }
  };

  const intro::Data& data_;
  const AccessDocument& access_;
  const std::vector<intro::FullType>* types_ = nullptr;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index_;
  std::vector<std::optional<intro::FullType>> kept_;
  std::string_view query_, mutation_, subscription_;
  bool query_kept_ = false, mutation_kept_ = false, subscription_kept_ = false;
  std::vector<RuleWork> rule_work_;
  // Tested for membership and never walked, so the order of the pointers cannot reach the answer.
  std::set<std::pair<size_t, const SelectionSet*>> visited_;
  std::priority_queue<std::pair<int64_t, size_t>> wild_;
  std::vector<int64_t> best_wild_;
  std::unordered_map<std::pair<const void*, const void*>, const SelectionSet*, PairHash> merges_;
  access_ast::Arena arena_;
  std::string key_buf_;
  size_t work_ = 0;
};

}  // namespace

// The data is checked first, so two null pointers give null data and no error. The working state
// belongs to an object made for this call, which lets threads share both inputs.
Expected<std::unique_ptr<intro::Data>> FilterSchemaAccessDoc(const intro::Data* data, const AccessDocument* access) {
  if (data == nullptr) return std::unique_ptr<intro::Data>();
  if (access == nullptr) return Unexpected(libs::pkgerrors::New("invalid access doc"));
  return SchemaAccess(*data, *access).Filter();
}

}  // namespace quorb::gql::access::introspect_access
