// The GraphQL text of values and type references, generic in the output.
//
// `AppendValue` and `AppendType` write into an output that cannot fail:
// `Out` has `void Append(std::string_view)` and
// `void AppendFreeBlockString(std::string_view content)` (block string
// content that stands between no quotes in the input, written as
// `WriteFreeBlockString` writes it). The printer appends into its byte
// buffer with them, each piece without a virtual call or an error to check.
//
// `PrintValueWith` and `PrintTypeWith` write the same text through a
// writer (`Out` has `Error Write(std::string_view)` and is a `Writer`), as
// `Document::PrintValueTo` and `Document::PrintType` do: after the writer's
// first error nothing more is written, and that error is returned.
//
// Values and types are followed recursively: one level of the value or
// type per call, so as deep as the document nests them (the parser bounds
// that nesting).
#ifndef QUORB_PKG_AST_PRINTING_H_
#define QUORB_PKG_AST_PRINTING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast {

// Block string content written between quotes of its own, so that its
// value is the content (see values.cc).
Error WriteFreeBlockString(std::string_view content, Writer& out);

template <class Out>
void AppendValue(const Document& d, const Value& value, Out& out);

// AppendValue for a value that is most often an integer, a string in
// quotes or a variable (a list's item, an argument, a variable
// definition's name): those are written in place, which spares a call for
// each item of a long list; anything else goes to AppendValue. The same
// bytes either way.
template <class Out>
[[gnu::always_inline]] inline void AppendItem(const Document& d, const Value& value, Out& out) {
  if (value.Kind == ValueKindInteger) {
    if (d.IntValueIsNegative(value.Ref)) out.Append("-");
    out.Append(d.IntValueRaw(value.Ref));
    return;
  }
  if (value.Kind == ValueKindString) {
    const StringValue& s = d.StringValues[value.Ref];
    if (!s.BlockString) {
      out.Append("\"");
      out.Append(d.Input.ByteSlice(s.Content));
      out.Append("\"");
      return;
    }
  }
  if (value.Kind == ValueKindVariable) {
    out.Append("$");
    out.Append(d.VariableValueNameBytes(value.Ref));
    return;
  }
  AppendValue(d, value, out);
}

template <class Out>
void AppendValue(const Document& d, const Value& value, Out& out) {
  switch (value.Kind) {
    case ValueKindString: {
      const StringValue& s = d.StringValues[value.Ref];
      if (s.BlockString) {
        // A block string's value depends on the blanks and line breaks that
        // its trimmed content lost at both ends: one that stands in the
        // input is written as it stands there, quotes included, and so
        // reads back as the same value.
        const BlockStringFrame frame = d.Input.BlockStringFrameOf(s.Content);
        if (!frame.source.empty()) {
          out.Append(frame.source);
        } else {
          out.AppendFreeBlockString(d.Input.ByteSlice(s.Content));
        }
        return;
      }
      out.Append("\"");
      out.Append(d.Input.ByteSlice(s.Content));
      out.Append("\"");
      return;
    }
    case ValueKindBoolean:
      out.Append(d.BooleanValue(value.Ref) ? std::string_view("true") : std::string_view("false"));
      return;
    case ValueKindInteger:
      if (d.IntValueIsNegative(value.Ref)) out.Append("-");
      out.Append(d.IntValueRaw(value.Ref));
      return;
    case ValueKindFloat:
      if (d.FloatValueIsNegative(value.Ref)) out.Append("-");
      out.Append(d.FloatValueRaw(value.Ref));
      return;
    case ValueKindVariable:
      out.Append("$");
      out.Append(d.VariableValueNameBytes(value.Ref));
      return;
    case ValueKindNull:
      out.Append("null");
      return;
    case ValueKindList: {
      out.Append("[");
      const std::span<const int32_t> items = d.Refs.View(d.ListValues[value.Ref].Refs);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.Append(",");
        AppendItem(d, d.Values[items[i]], out);
      }
      out.Append("]");
      return;
    }
    case ValueKindObject: {
      out.Append("{");
      const std::span<const int32_t> fields = d.Refs.View(d.ObjectValues[value.Ref].Refs);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.Append(",");
        out.Append(d.ObjectFieldNameBytes(fields[i]));
        out.Append(": ");
        AppendValue(d, d.ObjectFields[fields[i]].Value, out);
      }
      out.Append("}");
      return;
    }
    case ValueKindEnum:
      out.Append(d.EnumValueNameBytes(value.Ref));
      return;
    default:
      return;
  }
}

template <class Out>
void AppendType(const Document& d, int32_t ref, Out& out);

// AppendType for a type that is most often a plain name (a variable
// definition's): the name is written in place, any other type goes to
// AppendType.
template <class Out>
[[gnu::always_inline]] inline void AppendTypeItem(const Document& d, int32_t ref, Out& out) {
  if (d.Types[ref].TypeKind == TypeKindNamed) {
    out.Append(d.TypeNameBytes(ref));
    return;
  }
  AppendType(d, ref, out);
}

template <class Out>
void AppendType(const Document& d, int32_t ref, Out& out) {
  switch (d.Types[ref].TypeKind) {
    case TypeKindNamed:
      out.Append(d.TypeNameBytes(ref));
      return;
    case TypeKindList:
      out.Append("[");
      AppendType(d, d.Types[ref].OfType, out);
      out.Append("]");
      return;
    case TypeKindNonNull:
      AppendType(d, d.Types[ref].OfType, out);
      out.Append("!");
      return;
    default:
      return;
  }
}

namespace printing_internal {

// An output for AppendValue/AppendType over a writer: it keeps the
// writer's first error and writes nothing after it.
template <class Out>
struct FirstErrorOutput {
  Out& out;
  Error err;

  void Append(std::string_view bytes) {
    if (!err) err = out.Write(bytes);
  }
  void AppendFreeBlockString(std::string_view content) {
    Writer& writer = out;
    if (!err) err = WriteFreeBlockString(content, writer);
  }
};

}  // namespace printing_internal

template <class Out>
Error PrintValueWith(const Document& d, const Value& value, Out& out) {
  printing_internal::FirstErrorOutput<Out> sink{out, Error()};
  AppendValue(d, value, sink);
  return std::move(sink.err);
}

template <class Out>
Error PrintTypeWith(const Document& d, int32_t ref, Out& out) {
  printing_internal::FirstErrorOutput<Out> sink{out, Error()};
  AppendType(d, ref, sink);
  return std::move(sink.err);
}

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_PRINTING_H_
