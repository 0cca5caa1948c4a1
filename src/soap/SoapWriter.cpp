/*
 * Builds SOAP text by appending to two strings: the Add calls write accessors to one, and encoded
 * records go to the other while their accessor holds a reference to them. Finish then joins the
 * Envelope's start, the operation element around the accessors, and the records after it. The
 * order of the Add calls is the order of the accessors on the wire. Element and operation names go
 * in unescaped and must be valid XML names, while string values pass through the escaper. A fault
 * is written directly, without a writer object.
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
  // Built on first use and then shared; a local static is initialized once even when several
  // threads arrive together. The accessors rely on the xsd, xsi and SOAP-ENC prefixes declared
  // here and do not declare them again.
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

void AppendAttr(std::string& out, std::string_view text) {
  try {
    AppendXmlAttr(out, text);
  } catch (const XmlWriteError& e) {
    throw SoapEncodingError(e.what());
  }
}

}  // namespace

SoapMessageWriter::SoapMessageWriter(std::string_view operation,
                                     std::string_view operationNamespace, SoapStyle style,
                                     ContractEdition edition)
    : operation_(operation), namespace_(operationNamespace), style_(style), edition_(edition) {}

// In the encoded style the value's type travels in xsi:type; the literal style leaves it to the
// schema. If AppendText throws, the start tag is already in accessors_, so the writer must be
// discarded rather than finished.
void SoapMessageWriter::AddString(std::string_view name, std::string_view value) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:string\">" : ">";
  AppendText(accessors_, value);
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddInt(std::string_view name, int value) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:int\">" : ">";
  accessors_ += std::to_string(value);
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddStringArray(std::string_view name,
                                       const std::vector<std::string>& items) {
  const bool encoded = style_ == SoapStyle::Encoded;
  accessors_ += '<';
  accessors_ += name;
  if (encoded) {
    // Two items give xsd:string[2]; an empty list gives xsd:string[0] and no item elements. The
    // literal style carries no count, so there an empty list is just an empty element.
    accessors_ += " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[";
    accessors_ += std::to_string(items.size());
    accessors_ += "]\"";
  }
  accessors_ += '>';
  for (const std::string& item : items) {
    accessors_ += encoded ? "<item xsi:type=\"xsd:string\">" : "<item>";
    AppendText(accessors_, item);
    accessors_ += "</item>";
  }
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddNil(std::string_view name) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += " xsi:nil=\"true\"/>";
}

template <typename R>
void SoapMessageWriter::AddRecordImpl(std::string_view name, const R* record) {
  // A nil accessor takes no id, so the ids of the records around it stay consecutive.
  if (!record) return AddNil(name);
  if (style_ == SoapStyle::Literal) {
    // Inline, untyped: the schema of the literal description says what each element is.
    std::string& s = accessors_;
    s += '<';
    s += name;
    s += '>';
    for (const auto& p : RecordLayout<R>::Props) {
      // The WSDL's record types apply the same test to the same table, so for one edition a
      // message carries the properties its description lists, in that order.
      if (!InEdition(edition_, RecordLayout<R>::TypeName, p.Name)) continue;
      s += '<';
      s += p.Name;
      s += '>';
      switch (p.Kind) {
        case PropKind::String:
          AppendText(s, record->*p.Str);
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
  char id_text[16];
  // A 32-bit int needs at most ten digits, so 16 bytes suffice and the error code is not looked
  // at. to_chars writes no terminator; the length comes from the returned end pointer.
  const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, nextId_++).ptr;
  const std::string_view id(id_text, static_cast<size_t>(id_end - id_text));
  // The first record gets href #1 here and id 1 on its element in refs_.
  accessors_ += '<';
  accessors_ += name;
  accessors_ += " href=\"#";
  accessors_ += id;
  accessors_ += "\"/>";

  constexpr std::string_view type = RecordLayout<R>::TypeName;
  std::string& s = refs_;
  // Room for the record at once: its texts dominate (a payload may be megabytes), and
  // growing the buffer step by step would copy them again and again.
  size_t room = s.size() + 200;
  for (const auto& p : RecordLayout<R>::Props) {
    // Twice the name for the start and end tags, plus an allowance for the markup around them. The
    // total is only a hint: escaping can lengthen a text, and the string then grows by itself.
    room += 2 * p.Name.size() + 48;
    if (p.Kind == PropKind::String) room += (record->*p.Str).size();
  }
  s.reserve(room);
  // NS2 is declared on each record because the Envelope does not bind it; the enumeration types
  // below use the same prefix.
  s += "<NS2:";
  s += type;
  s += " id=\"";
  s += id;
  s += "\" xsi:type=\"NS2:";
  s += type;
  s += "\" xmlns:NS2=\"";
  s += kTypesNamespace;
  s += "\">";
  for (const auto& p : RecordLayout<R>::Props) {
    if (!InEdition(edition_, RecordLayout<R>::TypeName, p.Name)) continue;
    s += '<';
    s += p.Name;
    switch (p.Kind) {
      case PropKind::String:
        s += " xsi:type=\"xsd:string\">";
        AppendText(s, record->*p.Str);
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

void SoapMessageWriter::AddRecord(std::string_view name, const TFeatureServer* record) {
  AddRecordImpl(name, record);
}
void SoapMessageWriter::AddRecord(std::string_view name, const TClientRequest* record) {
  AddRecordImpl(name, record);
}
void SoapMessageWriter::AddRecord(std::string_view name, const TServerAnswer* record) {
  AddRecordImpl(name, record);
}

// Leaves the writer unchanged, so calling it again gives the same text.
std::string SoapMessageWriter::Finish() const {
  std::string s;
  s.reserve(EnvelopeOpen().size() + accessors_.size() + refs_.size() + 2 * operation_.size() +
            namespace_.size() + 200);
  s += EnvelopeOpen();
  if (style_ == SoapStyle::Encoded) {
    s += "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"";
    s += kSoapEncNamespace;
    s += "\"><NS1:";
  } else {
    s += "<SOAP-ENV:Body><NS1:";
  }
  s += operation_;
  s += " xmlns:NS1=\"";
  AppendAttr(s, namespace_);
  s += "\">";
  s += accessors_;
  s += "</NS1:";
  s += operation_;
  s += '>';
  // The records are siblings of the operation element inside Body. In the literal style, or
  // without records, refs_ is empty and adds nothing.
  s += refs_;
  s += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring) {
  std::string s(EnvelopeOpen());
  s += "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>";
  // Sanitized first, so that the escaper has nothing left to refuse. A faultcode with the SOAP-ENV
  // prefix resolves through the declaration on the Envelope.
  AppendXmlText(s, SanitizeXmlText(faultcode));
  s += "</faultcode><faultstring>";
  AppendXmlText(s, SanitizeXmlText(faultstring));
  s += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

}  // namespace px
