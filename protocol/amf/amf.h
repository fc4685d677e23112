// The AMF codec: AMF0 and AMF3 decoding and encoding, the RTMP command reader and the
// command and data schema tables.
//
//   amf::Decoder dec;                       // one per session: AMF3 tables span messages
//   MemoryReader body(msg);
//   auto [cmd, err] = dec.DecodeAmf0Cmd(body);   // {"cmd": "_result", "transID": 1.0, ...}
//
//   amf::Encoder enc;                       // stateless
//   MemoryWriter w;
//   enc.Encode(w, "connect", amf::kAmf0);   // one call per value of a command
//
// The source holds one whole message body in memory (a MemoryReader): a string or byte
// payload is taken with a single read request, so a source that hands out less than
// is there (a socket) would fail it.
//
// Every operation returns its value next to an Error; decode steps return, next to an
// error, the value they hold at that point (null or the empty value of their type).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/amf/const.h"
#include "protocol/amf/util.h"
#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::amf {

class Decoder;

// Decodes the body of one AMF3 externalizable class.
using ExternalHandler = std::function<std::pair<Value, Error>(Decoder&, ByteSource&)>;

// The values of one RTMP command message by parameter name, plus "cmd" for its name.
using Amf0Cmd = std::unordered_map<std::string, Value>;

// The state of one decoding side. Not thread-safe: one reader at a time.
class Decoder {
 public:
  Decoder() = default;

  // Version 0 or 3; any other fails with "decode amf: unsupported version %d".
  std::pair<Value, Error> Decode(ByteSource& r, Version ver);
  // Reads one RTMP command message body: the name, then the parameters its schema row
  // names. A body that ends cleanly before all parameters is accepted.
  std::pair<Amf0Cmd, Error> DecodeAmf0Cmd(ByteSource& r);

  // AMF0. Each step takes the marker flag: true reads and checks its own marker first.
  std::pair<Value, Error> DecodeAmf0(ByteSource& r);
  std::pair<double, Error> DecodeAmf0Number(ByteSource& r, bool decodeMarker);
  std::pair<bool, Error> DecodeAmf0Boolean(ByteSource& r, bool decodeMarker);
  std::pair<std::string, Error> DecodeAmf0String(ByteSource& r, bool decodeMarker);
  std::pair<Object, Error> DecodeAmf0Object(ByteSource& r, bool decodeMarker);
  std::pair<Value, Error> DecodeAmf0Null(ByteSource& r, bool decodeMarker);
  std::pair<Value, Error> DecodeAmf0Undefined(ByteSource& r, bool decodeMarker);
  std::pair<Object, Error> DecodeAmf0EcmaArray(ByteSource& r, bool decodeMarker);
  std::pair<Array, Error> DecodeAmf0StrictArray(ByteSource& r, bool decodeMarker);
  std::pair<double, Error> DecodeAmf0Date(ByteSource& r, bool decodeMarker);
  std::pair<std::string, Error> DecodeAmf0LongString(ByteSource& r, bool decodeMarker);
  std::pair<Value, Error> DecodeAmf0Unsupported(ByteSource& r, bool decodeMarker);
  std::pair<std::string, Error> DecodeAmf0XmlDocument(ByteSource& r, bool decodeMarker);
  std::pair<TypedObject, Error> DecodeAmf0TypedObject(ByteSource& r, bool decodeMarker);

  // AMF3.
  std::pair<Value, Error> DecodeAmf3(ByteSource& r);
  std::pair<Value, Error> DecodeAmf3Undefined(ByteSource& r, bool decodeMarker);
  std::pair<Value, Error> DecodeAmf3Null(ByteSource& r, bool decodeMarker);
  std::pair<bool, Error> DecodeAmf3False(ByteSource& r, bool decodeMarker);
  std::pair<bool, Error> DecodeAmf3True(ByteSource& r, bool decodeMarker);
  std::pair<int32_t, Error> DecodeAmf3Integer(ByteSource& r, bool decodeMarker);
  std::pair<double, Error> DecodeAmf3Double(ByteSource& r, bool decodeMarker);
  std::pair<std::string, Error> DecodeAmf3String(ByteSource& r, bool decodeMarker);
  std::pair<TimePoint, Error> DecodeAmf3Date(ByteSource& r, bool decodeMarker);
  std::pair<Array, Error> DecodeAmf3Array(ByteSource& r, bool decodeMarker);
  std::pair<Value, Error> DecodeAmf3Object(ByteSource& r, bool decodeMarker);
  std::pair<std::string, Error> DecodeAmf3Xml(ByteSource& r, bool decodeMarker);
  std::pair<Bytes, Error> DecodeAmf3ByteArray(ByteSource& r, bool decodeMarker);

  // The reference tables, for inspection.
  const std::vector<Value>& refCache() const { return refCache_; }
  const std::vector<std::shared_ptr<const std::string>>& stringRefs() const { return stringRefs_; }
  const std::vector<Value>& objectRefs() const { return objectRefs_; }
  const std::vector<Trait>& traitRefs() const { return traitRefs_; }
  // Handlers for externalizable classes beyond "DSA", "DSK" and ArrayCollection.
  std::unordered_map<std::string, ExternalHandler>& externalHandlers() { return externalHandlers_; }

 private:
  // AMF3 internals.
  std::pair<uint32_t, Error> decodeU29(ByteSource& r);
  // (is a reference, U29 >> 1)
  std::tuple<bool, uint32_t, Error> decodeReferenceInt(ByteSource& r);
  // The value-returning forms share storage with the reference tables, so a
  // reference costs a pointer, not a copy of what it refers to.
  std::pair<std::shared_ptr<const std::string>, Error> decodeAmf3SharedString(ByteSource& r);
  std::pair<Value, Error> decodeAmf3ArrayValue(ByteSource& r);
  std::pair<Value, Error> decodeAmf3XmlValue(ByteSource& r);
  std::pair<Value, Error> decodeAmf3ByteArrayValue(ByteSource& r);
  std::pair<Value, Error> decodeAmf3External(ByteSource& r, const std::string& type);
  // An index into a reference table, checked against its size.
  Error checkRef(const char* table, uint32_t index, size_t size) const;

  // Externalizable bodies (decoder_amf3_external).
  std::pair<Object, Error> decodeAsyncMessageExt(ByteSource& r);
  std::pair<Object, Error> decodeAsyncMessage(ByteSource& r);
  std::pair<Object, Error> decodeAcknowledgeMessageExt(ByteSource& r);
  std::pair<Object, Error> decodeAcknowledgeMessage(ByteSource& r);
  std::pair<Object, Error> decodeAbstractMessage(ByteSource& r);
  std::pair<Value, Error> decodeArrayCollection(ByteSource& r);
  Error decodeExternal(ByteSource& r, Object& obj,
                       const std::vector<std::vector<std::string>>& fieldGroups);

  // Container nesting, bounded by kMaxNestingDepth.
  Error enter(Version ver);
  void leave() { --depth_; }

  std::vector<Value> refCache_;
  std::vector<std::shared_ptr<const std::string>> stringRefs_;
  std::vector<Value> objectRefs_;
  std::vector<Trait> traitRefs_;
  std::unordered_map<std::string, ExternalHandler> externalHandlers_;
  int depth_ = 0;
};

// Reads a series of externalizable flag bytes: each byte's bit 7 says another follows.
std::pair<std::vector<uint8_t>, Error> readFlags(ByteSource& r);

// Writes AMF values. Has no state; any number of threads may share one.
class Encoder {
 public:
  // Version 0 or 3; any other fails with "encode amf: unsupported version %d", count 0.
  std::pair<size_t, Error> Encode(ByteSink& w, const Value& val, Version ver) const;

  // AMF0. The marker flag true writes the marker first.
  std::pair<size_t, Error> EncodeAmf0(ByteSink& w, const Value& val) const;
  std::pair<size_t, Error> EncodeAmf0Null(ByteSink& w) const;
  std::pair<size_t, Error> EncodeAmf0Number(ByteSink& w, double val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf0Boolean(ByteSink& w, bool val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf0String(ByteSink& w, std::string_view val,
                                            bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf0LongString(ByteSink& w, std::string_view val,
                                                bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf0Object(ByteSink& w, const Object& val,
                                            bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf0StrictArray(ByteSink& w, const Array& val,
                                                 bool encodeMarker) const;
  // An ECMA array (onMetaData's body): the key count, then the keys and values as an
  // object writes them, in key-list order, with the object end.
  std::pair<size_t, Error> EncodeAmf0EcmaArray(ByteSink& w, const Object& val,
                                               bool encodeMarker) const;

  // AMF3. Writes no references: every string, array and object inline.
  std::pair<size_t, Error> EncodeAmf3(ByteSink& w, const Value& val) const;
  std::pair<size_t, Error> EncodeAmf3Null(ByteSink& w, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3True(ByteSink& w, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3False(ByteSink& w, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3Integer(ByteSink& w, uint32_t val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3Double(ByteSink& w, double val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3String(ByteSink& w, std::string_view val,
                                            bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3Date(ByteSink& w, TimePoint val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3Array(ByteSink& w, const Array& val, bool encodeMarker) const;
  std::pair<size_t, Error> EncodeAmf3Object(ByteSink& w, const TypedObject& val,
                                            bool encodeMarker) const;
  std::pair<size_t, Error> encodeAmf3Utf8(ByteSink& w, std::string_view val) const;
  std::pair<size_t, Error> encodeAmf3Uint29(ByteSink& w, uint32_t val) const;

 private:
  // Byte sequences are written element by element as arrays of numbers/integers.
  std::pair<size_t, Error> encodeAmf0Bytes(ByteSink& w, const Bytes& val) const;
  std::pair<size_t, Error> encodeAmf3Bytes(ByteSink& w, const Bytes& val) const;
  std::pair<size_t, Error> encodeAmf3Object(ByteSink& w, std::string_view type, const Object& val,
                                            bool encodeMarker) const;
};

// The command schema: RTMP command name -> names of the values after the name.
const std::unordered_map<std::string, std::vector<std::string>>& CommandSchema();
// The data schema: RTMP data message name -> names of its values.
const std::unordered_map<std::string, std::vector<std::string>>& DataSchema();
// The AMF0 encoding of "@setDataFrame" (16 bytes), made at start-up.
const std::vector<uint8_t>& SetDataFrame();

namespace detail {
// Encodes "@setDataFrame" into the sink; a failure is logged at error level.
void encodeSetDataFrame(ByteSink& w);
}  // namespace detail

}  // namespace pacelens::amf
