/*
 * Converts between the configuration record and its JSON text, with secrets plain in memory and
 * protected in the text. Decoding reads the members first and then reveals each secret; encoding
 * hides each one before it enters the JSON. A secret that cannot be revealed travels through the
 * Unreadable map under its slot, so a load followed by a save writes it back unchanged. Both
 * directions must therefore build a secret's slot from the same owner and member name.
 */
#include "config/config_file.h"

namespace kelloma {
namespace {

// A secret that cannot be read with this user's key never reaches an engine as the protected
// text: it reads as empty and its stored text is kept for the next write.
std::string revealSecret(const std::string& stored, const SecretProtector& secrets,
                         const std::string& slot, UnreadableSecrets& unreadable) {
  auto plain = secrets.unprotect(stored);
  if (plain) return *plain;
  unreadable[slot] = stored;
  return std::string();
}

// Gives the text to store. A non-empty value wins over a kept one, so entering a new secret
// replaces the unreadable text.
Result<std::string> hideSecret(const std::string& plain, const SecretProtector& secrets,
                               const std::string& slot, const UnreadableSecrets& unreadable) {
  if (plain.empty()) {
    auto kept = unreadable.find(slot);
    // With nothing kept, empty stays empty and is not protected, which lets the encoder leave the
    // member out.
    return kept != unreadable.end() ? kept->second : plain;
  }
  return secrets.protect(plain);
}

// Stops at the first member that fails, leaving f partly filled; readList then gives up and the
// whole decode fails.
bool readFolder(const json& j, FolderConfig& f) {
  return j.is_object() && readMember(j, "id", f.ID) && readMember(j, "label", f.Label) &&
         readMember(j, "dir", f.Dir);
}

bool readSource(const json& j, NetworkSource& n) {
  return j.is_object() && readMember(j, "id", n.ID) && readMember(j, "kind", n.Kind) &&
         readMember(j, "label", n.Label) && readMember(j, "host", n.Host) &&
         readMember(j, "share", n.Share) && readMember(j, "path", n.Path) &&
         readMember(j, "username", n.Username) && readMember(j, "password", n.Password) &&
         readMember(j, "apiKey", n.ApiKey);
}

// Reads an array member; absent or null gives no elements.
template <typename T, typename ReadOne>
bool readList(const json& obj, std::string_view key, std::vector<T>& out, ReadOne readOne) {
  const json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_array()) return false;
  for (const auto& item : *m) {
    T value;
    // A null element is accepted as a blank record: [null] gives one entry with empty fields.
    if (!item.is_null() && !readOne(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

}  // namespace

Result<ServerConfig> decodeServerConfig(std::string_view text, const SecretProtector& secrets) {
  // Malformed text passes the parser's own error on, which the loader puts in its log line.
  auto parsed = parseFirstJSONValue(text);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return Error("config: not an object");
  ServerConfig cfg;
  if (!readMember(j, "hostName", cfg.HostName) || !readList(j, "roots", cfg.Roots, readFolder) ||
      !readList(j, "networkSources", cfg.NetworkSources, readSource)) {
    return Error("config: a member has the wrong type");
  }
  // Null counts as absent: Subtitles stays unset and the loader puts the defaults in.
  if (const json* subs = findMember(j, "subtitles"); subs != nullptr && !subs->is_null()) {
    auto sc = subtitleConfigFromJSON(*subs);
    if (!sc) return sc.error();
    sc->ASRApiKey =
        revealSecret(sc->ASRApiKey, secrets, secretSlot("subtitles", "asrApiKey"), cfg.Unreadable);
    sc->TranslateKey = revealSecret(sc->TranslateKey, secrets,
                                    secretSlot("subtitles", "translateKey"), cfg.Unreadable);
    cfg.Subtitles = std::move(*sc);
  }
  // Slots use the source's id, so this runs after the list has been read.
  for (auto& n : cfg.NetworkSources) {
    n.Password = revealSecret(n.Password, secrets, secretSlot(n.ID, "password"), cfg.Unreadable);
    n.ApiKey = revealSecret(n.ApiKey, secrets, secretSlot(n.ID, "apiKey"), cfg.Unreadable);
  }
  return cfg;
}

Result<std::string> encodeServerConfig(const ServerConfig& cfg, const SecretProtector& secrets) {
  // The ordered type keeps members as inserted, so the order of these statements is the order in
  // the file.
  ordered_json j = ordered_json::object();
  j["hostName"] = cfg.HostName;
  // Written as an empty array when there are no roots, unlike subtitles and networkSources, which
  // are then left out.
  j["roots"] = ordered_json::array();
  for (const auto& f : cfg.Roots) {
    j["roots"].push_back(ordered_json{{"id", f.ID}, {"label", f.Label}, {"dir", f.Dir}});
  }
  if (cfg.Subtitles) {
    // Protection is applied to a copy; cfg keeps its plain keys.
    SubtitleConfig stored = *cfg.Subtitles;
    auto asrKey =
        hideSecret(stored.ASRApiKey, secrets, secretSlot("subtitles", "asrApiKey"), cfg.Unreadable);
    // Returning here gives the caller no partial text, so a file missing a key is never written.
    if (!asrKey) return asrKey.error();
    auto trKey = hideSecret(stored.TranslateKey, secrets, secretSlot("subtitles", "translateKey"),
                            cfg.Unreadable);
    if (!trKey) return trKey.error();
    stored.ASRApiKey = *asrKey;
    stored.TranslateKey = *trKey;
    j["subtitles"] = subtitleConfigToJSON(stored);
  }
  if (!cfg.NetworkSources.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& n : cfg.NetworkSources) {
      auto password = hideSecret(n.Password, secrets, secretSlot(n.ID, "password"), cfg.Unreadable);
      if (!password) return password.error();
      auto apiKey = hideSecret(n.ApiKey, secrets, secretSlot(n.ID, "apiKey"), cfg.Unreadable);
      if (!apiKey) return apiKey.error();
      ordered_json s{{"id", n.ID}, {"kind", n.Kind}, {"label", n.Label}, {"host", n.Host}};
      // Empty optional members are left out, while id, kind, label and host are written even when
      // blank.
      if (!n.Share.empty()) s["share"] = n.Share;
      if (!n.Path.empty()) s["path"] = n.Path;
      if (!n.Username.empty()) s["username"] = n.Username;
      // Tests the text to be stored, not n.Password: an unreadable secret is empty in memory but
      // still has to be written.
      if (!password->empty()) s["password"] = *password;
      if (!apiKey->empty()) s["apiKey"] = *apiKey;
      list.push_back(std::move(s));
    }
    j["networkSources"] = std::move(list);
  }
  return encodeJSON(j, 2);
}

}  // namespace kelloma
