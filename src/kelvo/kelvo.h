// kelvo: fills a configuration record from an ordered list of sources, each
// later source overriding what the earlier ones set.
//
// A configuration record is a plain struct. Its owner declares the fields
// that the loader sees, in order, with a function named `DescribeConfig`
// beside the struct (found by argument-dependent lookup):
//
//   struct PostProcessConfig {
//     int64_t QueueBuffer = 0;
//     int64_t WorkerCount = 0;
//   };
//   inline void DescribeConfig(kelvo::Fields<PostProcessConfig>& f) {
//     using C = PostProcessConfig;
//     f("QueueBuffer", &C::QueueBuffer, R"(env:"QUEUE_BUFFER" default:"5000")");
//     f("WorkerCount", &C::WorkerCount, R"(env:"WORKER_COUNT" default:"1")");
//   }
//
//   struct SidecarConfig {
//     bool SidecarEnable = false;
//     PostProcessConfig PostProcess;
//   };
//   inline void DescribeConfig(kelvo::Fields<SidecarConfig>& f) {
//     using C = SidecarConfig;
//     f("SidecarEnable", &C::SidecarEnable, R"(env:"ENABLE" default:"true")");
//     f("PostProcess", &C::PostProcess, R"(envPrefix:"POSTPROCESS_")");
//   }
//
//   SidecarConfig config;
//   kelvo::LoadSources(&config, {kelvo::DefaultSource(), kelvo::EnvSource("QUORB")});
//
// The kind of a field follows from its member type: std::string is text,
// int64_t a signed integer, bool a flag, std::chrono::nanoseconds a time
// span (duration text, see libs/qov_time/duration.h), a struct with its own
// `DescribeConfig` a nested record (held by value). A member of any other
// type may be declared; a source that has a value for it raises a fault.
//
// The tag is a text of pairs `key:"value"` separated by single blanks. Keys
// read: `default` (the default as text), `env` (the environment variable
// name), `envPrefix` (on a nested record: added in front of the variable
// names of its fields), and `json`, `kelvo`, `yaml`, whose value "-" makes
// the defaults and map sources skip the field (the environment still binds
// it).
//
// Faults: every failure throws `kelvo::Fault` and ends `LoadSources` at
// once, leaving what earlier sources and fields already set.
//
// Thread safety: field descriptions are built once per record type and are
// immutable afterwards; loading one record from several threads at once is
// not supported, loading different records is.
#ifndef QUORB_KELVO_KELVO_H_
#define QUORB_KELVO_KELVO_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace quorb::kelvo {

// The one exception type of the loader.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { kText, kInteger, kFlag, kSpan, kRecord, kOther };

struct Descriptor;

// One declared field of a record.
struct FieldInfo {
  std::string name;
  Kind kind = Kind::kOther;
  std::string tag;
  // The member's type as C++ writes it ("int64_t", "double", ...).
  std::string type_name;
  // The member inside a record object of the declaring type.
  std::function<void*(void*)> access;
  // The nested record's fields; set for Kind::kRecord only.
  const Descriptor* nested = nullptr;
};

// The fields of one record type, in declaration order.
struct Descriptor {
  std::vector<FieldInfo> fields;
};

template <class T>
class Fields;

namespace internal {

std::string Demangle(const char* mangled);

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) return "std::string";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64_t";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) return "std::chrono::nanoseconds";
  else if constexpr (std::is_same_v<M, double>) return "double";
  else if constexpr (std::is_same_v<M, float>) return "float";
  else if constexpr (std::is_same_v<M, int32_t>) return "int32_t";
  else if constexpr (std::is_same_v<M, uint32_t>) return "uint32_t";
  else if constexpr (std::is_same_v<M, uint64_t>) return "uint64_t";
  else return Demangle(typeid(M).name());
}

template <class M>
concept DescribedRecord = std::is_class_v<M> && requires(Fields<M>& f) { DescribeConfig(f); };

}  // namespace internal

// The fields of record type T, built once from its `DescribeConfig`.
template <class T>
const Descriptor& DescriptorOf();

// The collector handed to a record's `DescribeConfig`.
template <class T>
class Fields {
 public:
  using Record = T;

  // Declares the next field: its name, the member, and its tag.
  template <class M>
  Fields& operator()(std::string name, M T::*member, std::string tag = {}) {
    FieldInfo field;
    field.name = std::move(name);
    field.tag = std::move(tag);
    field.type_name = internal::TypeName<M>();
    field.access = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
    if constexpr (std::is_same_v<M, std::string>) field.kind = Kind::kText;
    else if constexpr (std::is_same_v<M, int64_t>) field.kind = Kind::kInteger;
    else if constexpr (std::is_same_v<M, bool>) field.kind = Kind::kFlag;
    else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) field.kind = Kind::kSpan;
    else if constexpr (internal::DescribedRecord<M>) {
      field.kind = Kind::kRecord;
      field.nested = &DescriptorOf<M>();
    } else {
      field.kind = Kind::kOther;
    }
    descriptor_.fields.push_back(std::move(field));
    return *this;
  }

  Descriptor Take() && { return std::move(descriptor_); }

 private:
  Descriptor descriptor_;
};

template <class T>
const Descriptor& DescriptorOf() {
  static_assert(internal::DescribedRecord<T>, "a configuration record needs DescribeConfig(kelvo::Fields<T>&)");
  // Never destroyed: settings are still read while the process exits.
  static const Descriptor& descriptor = *new Descriptor([] {
    Fields<T> fields;
    DescribeConfig(fields);
    return std::move(fields).Take();
  }());
  return descriptor;
}

// A record object seen through its field descriptions.
struct RecordRef {
  const Descriptor* descriptor;
  void* object;
};

// Something that fills (part of) a record.
class Source {
 public:
  virtual ~Source() = default;
  virtual void Load(const RecordRef& record) const = 0;
};
using SourcePtr = std::shared_ptr<const Source>;

// A value of the map source: text, integer or flag.
using MapValue = std::variant<std::string, int64_t, bool>;
using LocalData = std::map<std::string, MapValue, std::less<>>;

// Fills every leaf field whose tag has a `default`, from that text.
SourcePtr DefaultSource();

// Fills every leaf field whose dotted path ("PostProcess.QueueBuffer") is a
// key of the map; the value's kind must be the field's kind.
SourcePtr LocalMap(LocalData data);

// Fills every leaf field with an `env` tag whose variable is set and not
// empty. The variable is prefix + "_" + the `envPrefix` of each enclosing
// record + the `env` value; integers must be within the signed 32-bit range.
SourcePtr EnvSource(std::string prefix);

// Applies the sources to the record in order. Faults: a null record ("config
// must be of type struct pointer"), an empty list ("no sources passed in"),
// and whatever a source raises.
void LoadSources(const RecordRef& record, const std::vector<SourcePtr>& sources);

template <class T>
void LoadSources(T* record, const std::vector<SourcePtr>& sources) {
  LoadSources(RecordRef{&DescriptorOf<T>(), record}, sources);
}

}  // namespace quorb::kelvo

#endif  // QUORB_KELVO_KELVO_H_
