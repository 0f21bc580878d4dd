// The kind and name of an operation, used as a map key.
#ifndef QUORB_GQL_GQLTYPES_OPERATION_KEY_H_
#define QUORB_GQL_GQLTYPES_OPERATION_KEY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorb::gql::gqltypes {

// The kind of an operation.
enum class OperationKind : int64_t {
  kUnknown = 0,
  kQuery = 1,
  kMutation = 2,
  kSubscription = 3,
};

// Two keys are equal when both members are.
struct OperationKey {
  OperationKind Kind = OperationKind::kUnknown;
  std::string Name;

  friend bool operator==(const OperationKey&, const OperationKey&) = default;
};

struct OperationKeyHash {
  size_t operator()(const OperationKey& k) const noexcept {
    const size_t h = std::hash<std::string>{}(k.Name);
    return h ^ (static_cast<size_t>(k.Kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace quorb::gql::gqltypes

template <>
struct std::hash<quorb::gql::gqltypes::OperationKey> : quorb::gql::gqltypes::OperationKeyHash {};

#endif  // QUORB_GQL_GQLTYPES_OPERATION_KEY_H_
