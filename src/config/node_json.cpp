#include "config/node_json.h"

#include "config/json_fields.h"

namespace tavik::config {

nlohmann::ordered_json NodeToJSON(const bundle::NodeEntry& n) {
  nlohmann::ordered_json j;
  j["id"] = n.ID;
  j["transport"] = n.Transport;
  j["addr"] = n.Addr;
  j["port"] = n.Port;
  j["uuid"] = n.UUID;
  j["sni"] = n.SNI;
  j["pubkey"] = n.Pubkey;
  j["short_id"] = n.ShortID;
  j["flow"] = n.Flow;
  j["fingerprint"] = n.Fingerprint;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("path", n.Path);
  optional("host", n.Host);
  optional("ss_method", n.SsMethod);
  optional("ss_password", n.SsPassword);
  optional("stls_password", n.StlsPassword);
  optional("password", n.Password);
  optional("tls_cert", n.TLSCert);
  j["country"] = n.Country;
  return j;
}

base::Result<bundle::NodeEntry> NodeFromJSON(const nlohmann::json& j, const std::string& where) {
  bundle::NodeEntry n;
  detail::FieldReader r(j, where);
  r.str("id", n.ID);
  r.str("transport", n.Transport);
  r.str("addr", n.Addr);
  r.integer("port", n.Port);
  r.str("uuid", n.UUID);
  r.str("sni", n.SNI);
  r.str("pubkey", n.Pubkey);
  r.str("short_id", n.ShortID);
  r.str("flow", n.Flow);
  r.str("fingerprint", n.Fingerprint);
  r.str("path", n.Path);
  r.str("host", n.Host);
  r.str("ss_method", n.SsMethod);
  r.str("ss_password", n.SsPassword);
  r.str("stls_password", n.StlsPassword);
  r.str("password", n.Password);
  r.str("tls_cert", n.TLSCert);
  r.str("country", n.Country);
  if (r.error()) return base::fail(*r.error());
  return n;
}

}  // namespace tavik::config
