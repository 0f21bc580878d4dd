/*
 * Rebuilds type chains, values, arguments, directives, variable definitions and fields in a target
 * document by recursing from a node down to its leaves. Values are the centre: arguments, default
 * values, list items and object fields all pass through ImportValue, which calls the list and
 * object helpers for nested ones. What a step returns refers to the target, and its caller stores
 * it in the record it builds next. Where a renaming entry point exists, it and the plain one share
 * a private method, told apart by a flag.
 */
#include "pkg/astimport/importer.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorb::pkg::astimport {

using ast::Document;

int32_t Importer::ImportType(int32_t type_ref, const Document& from, Document& to) const {
  return ImportTypeNamed(type_ref, from, to, false, {});
}

int32_t Importer::ImportTypeWithRename(int32_t type_ref, const Document& from, Document& to,
                                       std::string_view new_name) const {
  return ImportTypeNamed(type_ref, from, to, true, new_name);
}

// The recursion runs down the OfType chain and appends on the way back, so the named type gets the
// lowest new index and the outermost wrapper, whose ref is returned, the highest. The rename flag
// travels through the wrappers but takes effect only at the named type: [Int!] renamed to Float
// becomes [Float!]. type_ref must be a valid index; -1 is handled only in OfType, where it ends
// the chain.
int32_t Importer::ImportTypeNamed(int32_t type_ref, const Document& from, Document& to, bool rename,
                                  std::string_view new_name) const {
  // Read the source record by value: `from` may be `to`, whose arrays grow.
  const ast::Type src = from.Types[type_ref];
  ast::Type t;
  t.TypeKind = src.TypeKind;
  t.OfType = -1;
  if (src.TypeKind == ast::TypeKindNamed) {
    t.Name = to.Input.AppendInputString(rename ? new_name : from.Input.ByteSlice(src.Name));
  }
  if (src.OfType != -1) t.OfType = ImportTypeNamed(src.OfType, from, to, rename, new_name);
  return to.AddType(t);
}

ast::Value Importer::ImportValue(const ast::Value& value, const Document& from, Document& to) const {
  // Copied because the argument may refer to an element of one of the target's arrays, which the
  // appends below can reallocate.
  const ast::Value v = value;
  ast::Value out{v.Kind, 0, 0};
  switch (v.Kind) {
    case ast::ValueKindString: {
      const ast::StringValue s = from.StringValues[v.Ref];
      const ast::BlockStringFrame frame =
          s.BlockString ? from.Input.BlockStringFrameOf(s.Content) : ast::BlockStringFrame{};
      ast::ByteSliceReference content;
      // The frame is empty for ordinary strings and for block content that no quotes surround in
      // the source's input; then the content is copied alone.
      if (!frame.source.empty()) {
        // The whole block string, quotes included: its value depends on the
        // blanks and line breaks around the trimmed content.
        const auto lead = static_cast<uint32_t>(frame.lead.size());
        const ast::ByteSliceReference whole = to.Input.AppendInputBytes(frame.source);
        // Skips the three opening quotes and the blanks after them. With the whole string placed
        // at 0, a lead of 5 bytes (a line break and four blanks) and content of 9 bytes, the range
        // is [8, 17).
        content = ast::ByteSliceReference{whole.Start + 3 + lead, whole.Start + 3 + lead + s.Content.Length()};
      } else {
        content = to.Input.AppendInputBytes(from.Input.ByteSlice(s.Content));
      }
      out.Ref = to.AddStringValue(ast::StringValue{s.BlockString, content});
      break;
    }
    case ast::ValueKindInteger: {
      const ast::IntValue i = from.IntValues[v.Ref];
      // The sign is a flag beside the raw digits, so both have to be carried over: raw 5 with the
      // flag set stands for -5.
      out.Ref = to.AddIntValue(ast::IntValue{i.Negative(), to.Input.AppendInputBytes(from.Input.ByteSlice(i.Raw()))});
      break;
    }
    case ast::ValueKindFloat: {
      const ast::FloatValue f = from.FloatValues[v.Ref];
      out.Ref = to.AddFloatValue(ast::FloatValue{f.Negative(), to.Input.AppendInputBytes(from.Input.ByteSlice(f.Raw()))});
      break;
    }
    case ast::ValueKindVariable:
      out.Ref = to.AddVariableValue(
          ast::VariableValue{to.Input.AppendInputBytes(from.VariableValueNameBytes(v.Ref))});
      break;
    case ast::ValueKindEnum:
      out.Ref = to.AddEnumValue(ast::EnumValue{to.Input.AppendInputBytes(from.EnumValueNameBytes(v.Ref))});
      break;
    case ast::ValueKindBoolean:
      // The ref itself tells true from false instead of pointing to a text or record of the
      // source, so it holds in the target unchanged.
      out.Ref = v.Ref;
      break;
    case ast::ValueKindNull:
      out.Ref = 0;
      break;
    case ast::ValueKindList: {
      // Nested items make ref lists of their own while they are copied, so this list's refs are
      // gathered first and stored together once all are known.
      const std::vector<int32_t> items = ImportListValues(v.Ref, from, to);
      ast::ListValue list;
      list.Refs = to.Refs.NewList(items);
      out.Ref = to.AddListValue(list);
      break;
    }
    case ast::ValueKindObject: {
      const std::vector<int32_t> fields = ImportObjectFields(v.Ref, from, to);
      ast::ObjectValue object;
      object.Refs = to.Refs.NewList(fields);
      out.Ref = to.AddObjectValue(object);
      break;
    }
    // An unknown kind does not stop the import: a list or object that contains it still gets an
    // entry for it, so the number of items stays the same.
    default: {
      const std::string line =
          fmt::format("astimport.Importer.ImportValue: not implemented for ValueKind: {}\n", ast::String(v.Kind));
      std::fwrite(line.data(), 1, line.size(), stdout);
      return ast::Value{ast::ValueKindUnknown, 0, 0};
    }
  }
  return out;
}

std::vector<int32_t> Importer::ImportListValues(int32_t list_ref, const Document& from, Document& to) const {
  std::vector<int32_t> out;
  // The source list views the source's pool, whose chunks never move.
  for (int32_t item : from.Refs.View(from.ListValues[list_ref].Refs)) {
    // Taken by value, since AddValue below may move the array when both documents are the same.
    const ast::Value source = from.Values[item];
    const ast::Value copied = ImportValue(source, from, to);
    out.push_back(to.AddValue(copied));
  }
  return out;
}

// A field record holds its value inline, so the field itself adds nothing to the target's Values,
// unlike a list item. The value is imported before the name, which puts its text first in the
// input.
std::vector<int32_t> Importer::ImportObjectFields(int32_t object_ref, const Document& from, Document& to) const {
  std::vector<int32_t> out;
  for (int32_t field : from.Refs.View(from.ObjectValues[object_ref].Refs)) {
    const ast::Value source = from.ObjectFields[field].Value;
    ast::ObjectField copy;
    copy.Value = ImportValue(source, from, to);
    copy.Name = to.Input.AppendInputBytes(from.ObjectFieldNameBytes(field));
    out.push_back(to.AddObjectField(copy));
  }
  return out;
}

int32_t Importer::ImportArgument(int32_t ref, const Document& from, Document& to) const {
  ast::Argument arg;
  arg.Name = to.Input.AppendInputBytes(from.ArgumentNameBytes(ref));
  const ast::Value source = from.Arguments[ref].Value;
  arg.Value = ImportValue(source, from, to);
  return to.AddArgument(arg);
}

// Gives one new ref per input ref, in the same order. A ref that occurs twice is copied twice, so
// the copies share no record.
std::vector<int32_t> Importer::ImportArguments(std::span<const int32_t> refs, const Document& from,
                                               Document& to) const {
  std::vector<int32_t> out;
  out.reserve(refs.size());
  for (int32_t r : refs) out.push_back(ImportArgument(r, from, to));
  return out;
}

int32_t Importer::ImportDirective(int32_t ref, const Document& from, Document& to) const {
  return ImportDirectiveNamed(ref, false, {}, from, to);
}

int32_t Importer::ImportDirectiveWithRename(int32_t ref, std::string_view new_name, const Document& from,
                                            Document& to) const {
  return ImportDirectiveNamed(ref, true, new_name, from, to);
}

// `name` is read only when `rename` is set; the plain entry point passes an empty one that is
// ignored.
int32_t Importer::ImportDirectiveNamed(int32_t ref, bool rename, std::string_view name, const Document& from,
                                       Document& to) const {
  const std::vector<int32_t> args = ImportArguments(from.DirectiveArgumentSet(ref), from, to);
  ast::Directive d;
  d.Name = to.Input.AppendInputBytes(rename ? name : from.DirectiveNameBytes(ref));
  // Derived from the copied arguments, not from the source's flag, so flag and list agree: without
  // arguments no list is made.
  d.HasArguments = !args.empty();
  if (!args.empty()) to.SetDirectiveArgumentRefs(d, to.Refs.NewList(args));
  return to.AddDirective(d);
}

int32_t Importer::ImportVariableDefinition(int32_t ref, const Document& from, Document& to) const {
  return ImportVariableDefinitionNamed(ref, from, to, false, {});
}

int32_t Importer::ImportVariableDefinitionWithRename(int32_t ref, const Document& from, Document& to,
                                                     std::string_view new_type_name) const {
  return ImportVariableDefinitionNamed(ref, from, to, true, new_type_name);
}

// The new name reaches only the type. The variable's own name and its default value are copied as
// they stand, even when the default was written for the old type.
int32_t Importer::ImportVariableDefinitionNamed(int32_t ref, const Document& from, Document& to, bool rename,
                                                std::string_view new_type_name) const {
  const ast::VariableDefinition src = from.VariableDefinitions[ref];
  ast::VariableDefinition def;
  def.VariableValue = ImportValue(src.VariableValue, from, to);
  def.Type = ImportTypeNamed(src.Type, from, to, rename, new_type_name);
  def.DefaultValue.IsDefined = src.DefaultValue.IsDefined;
  if (src.DefaultValue.IsDefined) def.DefaultValue.Value = ImportValue(src.DefaultValue.Value, from, to);
  to.VariableDefinitions.push_back(def);
  // The ref is the index of the record just pushed, so nothing may be added to this array between
  // the two lines.
  return static_cast<int32_t>(to.VariableDefinitions.size() - 1);
}

std::vector<int32_t> Importer::ImportVariableDefinitions(std::span<const int32_t> refs, const Document& from,
                                                         Document& to) const {
  std::vector<int32_t> out;
  out.reserve(refs.size());
  for (int32_t r : refs) out.push_back(ImportVariableDefinition(r, from, to));
  return out;
}

// The copy starts from a fresh Field and takes over chosen members, because directive and
// selection refs of the source would point to unrelated records in the target. A member that
// should survive the import has to be copied here explicitly.
int32_t Importer::ImportField(int32_t ref, const Document& from, Document& to) const {
  const ast::Field src = from.Fields[ref];
  ast::Field field;
  field.Name = to.Input.AppendInputBytes(from.Input.ByteSlice(src.Name));
  if (src.Alias.IsDefined) {
    field.Alias.IsDefined = true;
    field.Alias.Name = to.Input.AppendInputBytes(from.Input.ByteSlice(src.Alias.Name));
  }
  field.HasArguments = src.HasArguments;
  if (src.HasArguments) {
    const std::vector<int32_t> args = ImportArguments(from.Refs.View(from.FieldArgumentRefs(src)), from, to);
    to.SetFieldArgumentRefs(field, to.Refs.NewList(args));
  }
  field.SelectionSet = -1;
  return to.AddField(field).Ref;
}

}  // namespace quorb::pkg::astimport
