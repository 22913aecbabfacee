// Reads a FITS product back through the library for the tests: the structure
// of the primary array, every header card and keyword, and the data.
#pragma once

#include <fitsio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumtest {

struct FitsKey {
  std::string name, value, comment;
};

struct FitsProduct {
  int status = 0;   // library status of the reading; 0 when all was read
  int bitpix = 0;
  int naxis = 0;
  std::vector<long> naxes;
  std::vector<std::string> cards; // the header cards as written, END excluded
  std::vector<FitsKey> keys;
  std::vector<float> data;

  const FitsKey* key(const std::string& name) const {
    for (const auto& k : keys)
      if (k.name == name) return &k;
    return nullptr;
  }
  // Value of a text keyword without its quotes and trailing blanks, or of any
  // other keyword as written; "<absent>" when the keyword is missing.
  std::string text(const std::string& name) const {
    const FitsKey* k = key(name);
    if (k == nullptr) return "<absent>";
    std::string v = k->value;
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      v = v.substr(1, v.size() - 2);
      while (!v.empty() && v.back() == ' ') v.pop_back();
    }
    return v;
  }
};

// The name is taken literally (no extended file-name syntax).
inline FitsProduct readFits(const std::string& path) {
  FitsProduct p;
  fitsfile* f = nullptr;
  int& st = p.status;
  ffdopn(&f, path.c_str(), READONLY, &st);
  if (st != 0) return p;
  ffgidm(f, &p.naxis, &st);
  ffgidt(f, &p.bitpix, &st);
  p.naxes.assign(static_cast<std::size_t>(p.naxis > 0 ? p.naxis : 0), 0);
  if (p.naxis > 0) ffgisz(f, p.naxis, p.naxes.data(), &st);
  int nkeys = 0, more = 0;
  ffghsp(f, &nkeys, &more, &st);
  for (int i = 1; i <= nkeys && st == 0; ++i) {
    char card[FLEN_CARD] = {0}, name[FLEN_KEYWORD] = {0}, value[FLEN_VALUE] = {0},
         comm[FLEN_COMMENT] = {0};
    ffgrec(f, i, card, &st);
    ffgkyn(f, i, name, value, comm, &st);
    p.cards.emplace_back(card);
    p.keys.push_back({name, value, comm});
  }
  long long n = 1;
  for (long a : p.naxes) n *= a;
  if (p.naxis == 0) n = 0;
  p.data.assign(static_cast<std::size_t>(n), 0.0f);
  int anynul = 0;
  if (n > 0) ffgpve(f, 0, 1, n, 0.0f, p.data.data(), &anynul, &st);
  int cst = 0;
  ffclos(f, &cst);
  return p;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the working directory for the life of the object.
class InDir {
 public:
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::filesystem::path old_;
};

} // namespace lumtest
