/*
 * Keeps two process-wide lists, one of cipher classes and one of hash classes, together with a
 * default class for each and a key size flag. The public functions forward to one shared list
 * template, whose mutex guards each lookup or change. The defaults and the flag are separate
 * atomics outside those locks, so choosing a default does not list a class, and removing a class
 * from its list leaves the default as it was.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "codec/AsciiText.h"
#include "codec/CipherCatalogue.h"

namespace bidlark::codec {

namespace {

// The name a class is listed under when none is given: the class name less
// its leading "T" and everything up to the first underscore.
std::string defaultName(std::string_view className) {
  auto underscore = className.find('_');
  // "TCipher_Rijndael" gives "Rijndael"; a name without an underscore, such as "TFoo", loses only
  // its "T" below.
  if (underscore != std::string_view::npos) return std::string(className.substr(underscore + 1));
  if (!className.empty() && className.front() == 'T') className.remove_prefix(1);
  return std::string(className);
}

// Entries stay in the order they were added, with at most one per class pointer. Names are not
// checked for duplicates.
template <typename Class>
class ClassList {
 public:
  struct Entry {
    Class cls;
    std::string name;
    std::string description;
  };

  void add(Class cls, std::string_view name, std::string_view description) {
    if (cls == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::string n = name.empty() ? defaultName(cls->ClassName) : std::string(name);
    // Adding a listed class again replaces its name and description but keeps its position, which
    // matters because find returns the first match.
    for (auto& e : entries_) {
      if (e.cls == cls) {
        e.name = n;
        e.description = std::string(description);
        return;
      }
    }
    entries_.push_back({cls, n, std::string(description)});
  }
  void remove(Class cls) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(entries_, [&](const Entry& e) { return e.cls == cls; });
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    // An entry without a description still gets the separator, as in "Rijndael=".
    for (const auto& e : entries_) out.push_back(e.name + "=" + e.description);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
  }
  Class find(std::string_view name) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& e : entries_) {
      if (SameTextAscii(e.name, name)) return e.cls;
    }
    return nullptr;
  }
  std::string nameOf(Class cls) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& e : entries_) {
      if (e.cls == cls) return e.name;
    }
    // Null also ends here, since add never stores it.
    return {};
  }

 private:
  std::mutex lock_;
  std::vector<Entry> entries_;
};

ClassList<TCipherClass>& ciphers() {
  // The initializer runs once even when threads race on the first call, so Rijndael is already
  // listed before a caller gets the reference.
  static ClassList<TCipherClass>* list = [] {
    static ClassList<TCipherClass> l;
    l.add(TCipher_Rijndael::Class(), {}, {});
    return &l;
  }();
  return *list;
}

ClassList<THashClass>& hashes() {
  static ClassList<THashClass> list;
  return list;
}

// Null stands for no choice made; the getters then supply the built-in class.
std::atomic<TCipherClass> gDefaultCipher{nullptr};
std::atomic<THashClass> gDefaultHash{nullptr};
std::atomic<bool> gCheckKeySize{false};

}  // namespace

void RegisterCipher(TCipherClass cipherClass, std::string_view name, std::string_view description) {
  ciphers().add(cipherClass, name, description);
}
void UnregisterCipher(TCipherClass cipherClass) {
  ciphers().remove(cipherClass);
}
std::vector<std::string> CipherList() {
  return ciphers().list();
}
std::vector<std::string> CipherNames() {
  return ciphers().names();
}
TCipherClass GetCipherClass(std::string_view name) {
  return ciphers().find(name);
}
std::string GetCipherName(TCipherClass cipherClass) {
  return ciphers().nameOf(cipherClass);
}

void RegisterHash(THashClass hashClass, std::string_view name, std::string_view description) {
  hashes().add(hashClass, name, description);
}
void UnregisterHash(THashClass hashClass) {
  hashes().remove(hashClass);
}
std::vector<std::string> HashList() {
  return hashes().list();
}
std::vector<std::string> HashNames() {
  return hashes().names();
}
THashClass GetHashClass(std::string_view name) {
  return hashes().find(name);
}
std::string GetHashName(THashClass hashClass) {
  return hashes().nameOf(hashClass);
}

TCipherClass DefaultCipherClass() {
  // One load into a local keeps the null test and the returned value consistent if another thread
  // stores in between.
  TCipherClass c = gDefaultCipher.load(std::memory_order_relaxed);
  return c != nullptr ? c : TCipher_Rijndael::Class();
}

// A class without a factory (an abstract one) cannot serve as the default.
void SetDefaultCipherClass(TCipherClass cipherClass) {
  // A rejected class becomes null, so the default returns to Rijndael instead of staying at the
  // previous choice.
  if (cipherClass != nullptr && cipherClass->Create == nullptr) cipherClass = nullptr;
  gDefaultCipher.store(cipherClass, std::memory_order_relaxed);
}

THashClass DefaultHashClass() {
  THashClass h = gDefaultHash.load(std::memory_order_relaxed);
  return h != nullptr ? h : THash_RipeMD256::Class();
}

void SetDefaultHashClass(THashClass hashClass) {
  // As for ciphers, a class without a factory resets the default, here to THash_RipeMD256.
  if (hashClass != nullptr && hashClass->Create == nullptr) hashClass = nullptr;
  gDefaultHash.store(hashClass, std::memory_order_relaxed);
}

bool CheckCipherKeySize() {
  return gCheckKeySize.load(std::memory_order_relaxed);
}
void SetCheckCipherKeySize(bool check) {
  gCheckKeySize.store(check, std::memory_order_relaxed);
}

}  // namespace bidlark::codec
