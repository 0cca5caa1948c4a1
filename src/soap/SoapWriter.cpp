/*
 * Builds SOAP messages by appending text. The constructor opens the envelope, the Body and the
 * operation element, the Add methods append accessors to out_, and Finish closes it all into a new
 * string. In the encoded style a record leaves only an href in out_; its content follows the
 * operation element, taken from written_ or written by Finish itself. Values are escaped, but
 * element names go in as they are and must be valid XML names. Faults take a separate path that
 * needs no writer.
 */
#include "soap/SoapWriter.h"

#include <charconv>

#include "soap/SoapErrors.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The declaration and the Envelope's start tag, the same in every message we write.
const std::string& EnvelopeOpen() {
  // Built at the first call and shared afterwards; the language makes this initialisation safe
  // when several threads come at once.
  static const std::string open = [] {
    std::string s(kXmlDecl);
    s += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    s += kSoapEnvNamespace;
    s += "\" xmlns:xsd=\"";
    s += kXsdNamespace;
    s += "\" xmlns:xsi=\"";
    s += kXsiNamespace;
    s += "\" xmlns:SOAP-ENC=\"";
    s += kSoapEncNamespace;
    s += "\">";
    return s;
  }();
  return open;
}

// The escaper's refusal as the SOAP layer reports it.
void AppendText(std::string& out, std::string_view text) {
  try {
    AppendXmlText(out, text);
  } catch (const XmlWriteError& e) {
    throw SoapEncodingError(e.what());
  }
}

// For text between double quotes, where a quote in the value would end the attribute.
void AppendAttr(std::string& out, std::string_view text) {
  try {
    AppendXmlAttr(out, text);
  } catch (const XmlWriteError& e) {
    throw SoapEncodingError(e.what());
  }
}

}  // namespace

// The view stays valid for the rest of the program because the string behind it is static.
std::string_view EncodedMessageOpening() {
  static const std::string open = EnvelopeOpen() + "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"" +
                                  std::string(kSoapEncNamespace) + "\">";
  return open;
}

SoapMessageWriter::SoapMessageWriter(std::string_view operation,
                                     std::string_view operationNamespace, SoapStyle style,
                                     ContractEdition edition)
    : style_(style), edition_(edition) {
  out_.reserve(EncodedMessageOpening().size() + 2 * operation.size() + operationNamespace.size() +
               400);
  if (style_ == SoapStyle::Encoded) {
    out_ += EncodedMessageOpening();
    out_ += "<NS1:";
  } else {
    out_ += EnvelopeOpen();
    out_ += "<SOAP-ENV:Body><NS1:";
  }
  // Finish needs the name again for the end tag. Its place in out_ is kept and not a view, since
  // the caller's text may be gone by then and out_ moves as it grows.
  operation_at_ = out_.size();
  operation_size_ = operation.size();
  out_ += operation;
  out_ += " xmlns:NS1=\"";
  AppendAttr(out_, operationNamespace);
  out_ += "\">";
}

// When the value is refused, the start tag already stands in out_ without its end tag, so the
// writer must be dropped after a SoapEncodingError.
void SoapMessageWriter::AddString(std::string_view name, std::string_view value) {
  out_ += '<';
  out_ += name;
  out_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:string\">" : ">";
  AppendText(out_, value);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void SoapMessageWriter::AddInt(std::string_view name, int value) {
  out_ += '<';
  out_ += name;
  out_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:int\">" : ">";
  out_ += std::to_string(value);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

// Three items are announced as xsd:string[3] and an empty list as xsd:string[0]. The literal style
// carries no count.
void SoapMessageWriter::AddStringArray(std::string_view name,
                                       const std::vector<std::string>& items) {
  const bool encoded = style_ == SoapStyle::Encoded;
  out_ += '<';
  out_ += name;
  if (encoded) {
    out_ += " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[";
    out_ += std::to_string(items.size());
    out_ += "]\"";
  }
  out_ += '>';
  for (const std::string& item : items) {
    out_ += encoded ? "<item xsi:type=\"xsd:string\">" : "<item>";
    AppendText(out_, item);
    out_ += "</item>";
  }
  out_ += "</";
  out_ += name;
  out_ += '>';
}

// Written alike in both styles, as the envelope's start tag declares xsi for both.
void SoapMessageWriter::AddNil(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += " xsi:nil=\"true\"/>";
}

// Takes the record as an untyped pointer so that Reference can hold one kind of function pointer
// for all record types. any must point to an R; AddRecordImpl stores the two together.
template <typename R>
void SoapMessageWriter::WriteReference(std::string& s, const void* any, int number,
                                       ContractEdition edition, const Replaced& replaced) {
  const R* record = static_cast<const R*>(any);
  // Sixteen characters hold any 32-bit int, which needs at most 11 with its sign. to_chars adds no
  // terminator, so the length comes from the end pointer.
  char id_text[16];
  const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, number).ptr;
  const std::string_view id(id_text, static_cast<size_t>(id_end - id_text));
  constexpr std::string_view type = RecordLayout<R>::TypeName;
  s += "<NS2:";
  s += type;
  s += " id=\"";
  s += id;
  s += "\" xsi:type=\"NS2:";
  s += type;
  s += "\" xmlns:NS2=\"";
  s += kTypesNamespace;
  s += "\">";
  for (std::size_t i = 0; i < RecordLayout<R>::Props.size(); ++i) {
    const auto& p = RecordLayout<R>::Props[i];
    // i counts the skipped properties too, because Replaced names its property by its index in the
    // full list.
    if (!InEdition(edition, RecordLayout<R>::TypeName, p.Name)) continue;
    s += '<';
    s += p.Name;
    switch (p.Kind) {
      case PropKind::String:
        s += " xsi:type=\"xsd:string\">";
        AppendText(s, replaced.Of(i, record->*p.Str));
        break;
      case PropKind::ClientAction:
        s += " xsi:type=\"NS2:TClientAction\">";
        s += EnumName(record->*p.Action);
        break;
      case PropKind::Compression:
        s += " xsi:type=\"NS2:TCompression\">";
        s += EnumName(record->*p.Comp);
        break;
    }
    s += "</";
    s += p.Name;
    s += '>';
  }
  s += "</NS2:";
  s += type;
  s += '>';
}

template <typename R>
void SoapMessageWriter::AddRecordImpl(std::string_view name, const R* record, bool by_reference,
                                      Replaced replaced) {
  // A null record uses up no id.
  if (!record) return AddNil(name);
  // The record is written out at once here, so by_reference makes no difference in this style.
  if (style_ == SoapStyle::Literal) {
    // Inline, untyped: the schema of the literal description says what each element is.
    std::string& s = out_;
    s += '<';
    s += name;
    s += '>';
    for (std::size_t i = 0; i < RecordLayout<R>::Props.size(); ++i) {
      const auto& p = RecordLayout<R>::Props[i];
      if (!InEdition(edition_, RecordLayout<R>::TypeName, p.Name)) continue;
      s += '<';
      s += p.Name;
      s += '>';
      switch (p.Kind) {
        case PropKind::String:
          AppendText(s, replaced.Of(i, record->*p.Str));
          break;
        case PropKind::ClientAction:
          s += EnumName(record->*p.Action);
          break;
        case PropKind::Compression:
          s += EnumName(record->*p.Comp);
          break;
      }
      s += "</";
      s += p.Name;
      s += '>';
    }
    s += "</";
    s += name;
    s += '>';
    return;
  }
  // The same number goes into the href here and into the id that WriteReference writes, which is
  // what joins the two.
  const int id = nextId_++;
  char id_text[16];
  const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, id).ptr;
  out_ += '<';
  out_ += name;
  out_ += " href=\"#";
  out_.append(id_text, id_end);
  out_ += "\"/>";
  // Its texts dominate (a payload may be megabytes): Finish makes room for them at once.
  size_t room = 200;
  for (std::size_t i = 0; i < RecordLayout<R>::Props.size(); ++i) {
    const auto& p = RecordLayout<R>::Props[i];
    // Two tags with the name, and 48 for brackets and type: a six-letter property with 100
    // characters of text adds 12 + 48 + 100 = 160. Escaping can need more, in which case the
    // string simply grows.
    room += 2 * p.Name.size() + 48;
    if (p.Kind == PropKind::String) {
      room += replaced.Of(i, record->*p.Str).size();
    }
  }
  Reference reference{record, &WriteReference<R>, room, id, 0, 0, replaced};
  if (!by_reference) {
    // Written now: the record may change or go once this returns.
    written_.reserve(written_.size() + room);
    // Offsets and not pointers, since a later record may make written_ move.
    reference.begin = written_.size();
    WriteReference<R>(written_, record, id, edition_, replaced);
    reference.end = written_.size();
    // A null record tells Finish that the text is already in written_. Otherwise the pointer is
    // read at Finish, so the record must stay alive and unchanged until then.
    reference.record = nullptr;
  }
  // more_ is used only once first_ is full, so going through first_ and then more_ keeps the order
  // of the calls.
  if (held_ < std::size(first_)) {
    first_[held_++] = reference;
  } else {
    more_.push_back(reference);
  }
}

// The record is not needed after the call, whichever the style, so a temporary will do.
void SoapMessageWriter::AddRecord(std::string_view name, const TFeatureServer* record) {
  AddRecordImpl(name, record, false, Replaced{});
}
void SoapMessageWriter::AddRecord(std::string_view name, const TClientRequest* record) {
  AddRecordImpl(name, record, false, Replaced{});
}
void SoapMessageWriter::AddRecord(std::string_view name, const TServerAnswer* record) {
  AddRecordImpl(name, record, false, Replaced{});
}
void SoapMessageWriter::AddRecordByReference(std::string_view name, const TClientRequest* record) {
  AddRecordImpl(name, record, true, Replaced{});
}
void SoapMessageWriter::AddRecordByReference(std::string_view name, const TServerAnswer* record) {
  AddRecordImpl(name, record, true, Replaced{});
}
void SoapMessageWriter::AddRecordByReference(std::string_view name, const TClientRequest* record,
                                             std::string_view px_info) {
  // Finds the property by its member pointer, so the order of Props may change freely. Should none
  // match, the index ends at props.size() and no property is replaced. In the encoded style
  // px_info is read at Finish and must live as long as the record.
  Replaced replaced{0, px_info};
  const auto& props = RecordLayout<TClientRequest>::Props;
  while (replaced.property < props.size() &&
         props[replaced.property].Str != &TClientRequest::PXInfo)
    ++replaced.property;
  AddRecordImpl(name, record, true, replaced);
}

std::string SoapMessageWriter::Finish() const {
  constexpr std::string_view kClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The 8 covers the seven characters of the end tag around the operation's name.
  size_t room = out_.size() + operation_size_ + 8 + kClose.size();
  for (size_t i = 0; i < held_; ++i) room += first_[i].room;
  for (const Reference& r : more_) room += r.room;
  std::string s;
  s.reserve(room);
  s += out_;
  // The operation is closed before the records are written, which makes them its siblings under
  // Body, where SoapMessage looks for href targets.
  s += "</NS1:";
  s.append(out_, operation_at_, operation_size_);
  s += '>';
  // Nothing in the writer changes here, so Finish may be called again; records held by reference
  // are then read anew.
  const auto write = [&](const Reference& r) {
    if (r.record) {
      r.write(s, r.record, r.id, edition_, r.replaced);
    } else {
      s.append(written_, r.begin, r.end - r.begin);
    }
  };
  for (size_t i = 0; i < held_; ++i) write(first_[i]);
  for (const Reference& r : more_) write(r);
  s += kClose;
  return s;
}

// A code such as SOAP-ENV:Client relies on the prefix that the envelope's start tag declares.
std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring) {
  std::string s(EnvelopeOpen());
  s += "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>";
  // The text is sanitised before it is escaped. AppendXmlText is called directly, without the
  // translation to SoapEncodingError that AppendText makes.
  AppendXmlText(s, SanitizeXmlText(faultcode));
  s += "</faultcode><faultstring>";
  AppendXmlText(s, SanitizeXmlText(faultstring));
  s += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

}  // namespace px
