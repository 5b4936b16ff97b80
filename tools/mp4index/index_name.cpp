#include "index_name.h"

#include <errno.h>
#include <mp4host/error_text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace mp4index {

namespace {

bool isSqliteFile(const std::string& path) {
  static const char kHeader[] = "SQLite format 3";  // and its NUL
  char header[sizeof kHeader] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(header, sizeof header) && std::memcmp(header, kHeader, sizeof kHeader) == 0;
}

bool looksLikeIndex(const std::string& arg, bool creating, bool more) {
  struct stat st;
  return isPostgresName(arg) || (arg.size() > 3 && arg.compare(arg.size() - 3, 3, ".db") == 0) ||
         isSqliteFile(arg) || (creating && more && lstat(arg.c_str(), &st) != 0 && errno == ENOENT);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool takeIndexName(std::vector<std::string>* args, bool creating, IndexName* name,
                   std::string* error) {
  for (size_t i = 0; i < args->size() && (*args)[i] != "--"; ++i) {
    const std::string& arg = (*args)[i];
    if (arg == "--index") {
      if (i + 1 == args->size()) {
        *error = "--index needs the index (DB) to use";
        return false;
      }
      name->path = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (arg.compare(0, 8, "--index=") == 0) {
      name->path = arg.substr(8);
      args->erase(args->begin() + static_cast<long>(i));
      return true;
    }
  }
  // The first argument that is no option.
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& arg = (*args)[i];
    if (arg == "--") {
      if (i + 1 < args->size() && looksLikeIndex((*args)[i + 1], creating, i + 2 < args->size())) {
        name->path = (*args)[i + 1];
        args->erase(args->begin() + static_cast<long>(i) + 1);
        return true;
      }
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // Options whose value is the next argument.
      for (const char* valued :
           {"--files-from", "-j", "--jobs", "--limit", "--sort", "--fields", "--format"}) {
        if (arg == valued) ++i;
      }
      continue;
    }
    if (looksLikeIndex(arg, creating, i + 1 < args->size())) {
      name->path = arg;
      args->erase(args->begin() + static_cast<long>(i));
      return true;
    }
    break;
  }
  name->path = environment("MP4INDEX_DB");
  if (!name->path.empty()) return true;
  name->isDefault = true;
  const std::string data = environment("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') {
    name->path = data + "/mp4index/index.db";
    return true;
  }
  const std::string home = environment("HOME");
  if (home.empty()) {
    *error = "no index given, and no home folder (HOME) for the default one";
    return false;
  }
  name->path = home + "/.local/share/mp4index/index.db";
  return true;
}

bool isPostgresName(const std::string& name) {
  if (name.compare(0, 13, "postgresql://") == 0 || name.compare(0, 11, "postgres://") == 0) {
    return true;
  }
  // key=value pairs, the first of one of libpq's keywords (a search term
  // such as genre=Jazz is no index).
  static const char* const kKeywords[] = {"host",    "hostaddr", "port",           "dbname",
                                          "user",    "password", "passfile",       "service",
                                          "options", "sslmode",  "connect_timeout"};
  size_t end = 0;
  while (end < name.size() &&
         (std::islower(static_cast<unsigned char>(name[end])) || name[end] == '_'))
    ++end;
  size_t equals = end;
  while (equals < name.size() && name[equals] == ' ') ++equals;
  if (equals == name.size() || name[equals] != '=') return false;
  const std::string keyword = name.substr(0, end);
  return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                     [&](const char* k) { return keyword == k; });
}

std::string shownIndexName(const std::string& name) {
  if (!isPostgresName(name)) return name;
  std::string shown = name;
  const size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    // postgresql://user:password@host/...
    const size_t start = scheme + 3;
    const size_t at = shown.find('@', start);
    const size_t slash = shown.find('/', start);
    const size_t colon = shown.find(':', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash) && colon < at) {
      shown.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the parameters or the pairs.
  for (size_t at = shown.find("password"); at != std::string::npos;
       at = shown.find("password", at + 1)) {
    size_t value = at + 8;
    while (value < shown.size() && shown[value] == ' ') ++value;
    if (value == shown.size() || shown[value] != '=') continue;
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(shown[at - 1])) || shown[at - 1] == '_'))
      continue;
    ++value;
    while (value < shown.size() && shown[value] == ' ') ++value;
    size_t end = value;
    if (end < shown.size() && shown[end] == '\'') {
      for (++end; end < shown.size() && shown[end] != '\''; ++end) {
        if (shown[end] == '\\') ++end;
      }
      end = std::min(end + 1, shown.size());
    } else {
      while (end < shown.size() && shown[end] != ' ' && shown[end] != '&') ++end;
    }
    shown.replace(value, end - value, "***");
  }
  return shown;
}

bool takeSource(std::vector<std::string>* args, std::string* source, std::string* error) {
  bool given = false;
  for (size_t i = 0; i < args->size() && (*args)[i] != "--"; ++i) {
    const std::string& arg = (*args)[i];
    if (arg == "--source" && i + 1 < args->size()) {
      *source = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
    } else if (arg.compare(0, 9, "--source=") == 0) {
      *source = arg.substr(9);
      args->erase(args->begin() + static_cast<long>(i));
    } else if (arg == "--source") {
      *error = "--source needs the name of a source";
      return false;
    } else {
      continue;
    }
    given = true;
    break;
  }
  if (!given) *source = environment("MP4INDEX_SOURCE");
  if (!given && source->empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      *error = "the host name is unknown: name the source with --source NAME";
      return false;
    }
    *source = host;
  }
  for (unsigned char c : *source) {
    if (c < 0x20 || c == 0x7f || c == ':' || c == '/') {
      *error = "the source name '" + *source + "' holds a ':', a '/' or a control character";
      return false;
    }
  }
  if (source->empty()) {
    *error = "the source name is empty";
    return false;
  }
  return true;
}

bool makeIndexFolder(const IndexName& name, std::string* error) {
  if (!name.isDefault) return true;
  const size_t slash = name.path.rfind('/');
  for (size_t at = name.path.find('/', 1); at != std::string::npos && at <= slash;
       at = name.path.find('/', at + 1)) {
    const std::string folder = name.path.substr(0, at);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the folder " + folder + ": " + mp4host::errorText(errno);
      return false;
    }
  }
  return true;
}

}  // namespace mp4index
