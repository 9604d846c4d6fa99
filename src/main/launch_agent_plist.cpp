#include "main/launch_agent_plist.hpp"

#include "base/product.hpp"
#include "base/text.hpp"

namespace veltra {
namespace {

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string launch_agent_plist(std::string_view executable, std::string_view session_type) {
  std::string plist;
  plist += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  plist +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  plist += "<plist version=\"1.0\">\n";
  plist += "<dict>\n";
  plist += "  <key>Label</key>\n";
  plist += "  <string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  plist += "  <key>ProgramArguments</key>\n";
  plist += "  <array>\n";
  plist += "    <string>" + xml_escaped(decode_utf8_lossy(executable)) + "</string>\n";
  plist += "  </array>\n";
  plist += "  <key>RunAtLoad</key>\n";
  plist += "  <true/>\n";
  plist += "  <key>KeepAlive</key>\n";
  plist += "  <true/>\n";
  plist += "  <key>ProcessType</key>\n";
  plist += "  <string>Interactive</string>\n";
  if (!session_type.empty()) {
    plist += "  <key>LimitLoadToSessionType</key>\n";
    plist += "  <string>" + xml_escaped(session_type) + "</string>\n";
  }
  plist += "</dict>\n";
  plist += "</plist>\n";
  return plist;
}

}  // namespace veltra
