// The GraphQL text of values and type references, generic in the output.
//
// `Document::PrintValue` and `Document::PrintType` write through the
// `Writer` interface; the printer writes into a buffer type of its own and
// instantiates these with it, so that each piece is appended without a
// virtual call. `Out` has `Error Write(std::string_view)` and is a `Writer`
// (block strings not framed in the input are written through that
// interface). The writer's first error is returned.
#ifndef QUORB_PKG_AST_PRINTING_H_
#define QUORB_PKG_AST_PRINTING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast {

// Block string content written between quotes of its own, so that its
// value is the content (see values.cc).
Error WriteFreeBlockString(std::string_view content, Writer& out);

template <class Out>
Error PrintValueWith(const Document& d, const Value& value, Out& out) {
  switch (value.Kind) {
    case ValueKindString: {
      const StringValue& s = d.StringValues[value.Ref];
      if (s.BlockString) {
        // A block string's value depends on the blanks and line breaks that
        // its trimmed content lost at both ends: one that stands in the
        // input is written as it stands there, quotes included, and so
        // reads back as the same value.
        const BlockStringFrame frame = d.Input.BlockStringFrameOf(s.Content);
        if (!frame.source.empty()) return out.Write(frame.source);
        Writer& writer = out;
        return WriteFreeBlockString(d.Input.ByteSlice(s.Content), writer);
      }
      if (Error err = out.Write("\"")) return err;
      if (Error err = out.Write(d.Input.ByteSlice(s.Content))) return err;
      return out.Write("\"");
    }
    case ValueKindBoolean:
      return out.Write(d.BooleanValue(value.Ref) ? "true" : "false");
    case ValueKindInteger:
      if (d.IntValueIsNegative(value.Ref)) {
        if (Error err = out.Write("-")) return err;
      }
      return out.Write(d.IntValueRaw(value.Ref));
    case ValueKindFloat:
      if (d.FloatValueIsNegative(value.Ref)) {
        if (Error err = out.Write("-")) return err;
      }
      return out.Write(d.FloatValueRaw(value.Ref));
    case ValueKindVariable:
      if (Error err = out.Write("$")) return err;
      return out.Write(d.VariableValueNameBytes(value.Ref));
    case ValueKindNull:
      return out.Write("null");
    case ValueKindList: {
      if (Error err = out.Write("[")) return err;
      const std::span<const int32_t> items = d.Refs.View(d.ListValues[value.Ref].Refs);
      for (size_t i = 0; i < items.size(); ++i) {
        if (Error err = PrintValueWith(d, d.Values[items[i]], out)) return err;
        if (i + 1 < items.size()) {
          if (Error err = out.Write(",")) return err;
        }
      }
      return out.Write("]");
    }
    case ValueKindObject: {
      if (Error err = out.Write("{")) return err;
      const std::span<const int32_t> fields = d.Refs.View(d.ObjectValues[value.Ref].Refs);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (Error err = out.Write(d.ObjectFieldNameBytes(fields[i]))) return err;
        if (Error err = out.Write(": ")) return err;
        if (Error err = PrintValueWith(d, d.ObjectFields[fields[i]].Value, out)) return err;
        if (i + 1 < fields.size()) {
          if (Error err = out.Write(",")) return err;
        }
      }
      return out.Write("}");
    }
    case ValueKindEnum:
      return out.Write(d.EnumValueNameBytes(value.Ref));
    default:
      return Error();
  }
}

template <class Out>
Error PrintTypeWith(const Document& d, int32_t ref, Out& out) {
  switch (d.Types[ref].TypeKind) {
    case TypeKindNamed:
      return out.Write(d.TypeNameBytes(ref));
    case TypeKindList: {
      if (Error err = out.Write("[")) return err;
      if (Error err = PrintTypeWith(d, d.Types[ref].OfType, out)) return err;
      return out.Write("]");
    }
    case TypeKindNonNull: {
      if (Error err = PrintTypeWith(d, d.Types[ref].OfType, out)) return err;
      return out.Write("!");
    }
    default:
      return Error();
  }
}

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_PRINTING_H_
