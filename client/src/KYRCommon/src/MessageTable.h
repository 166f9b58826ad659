#pragma once

namespace KYRCommon {

// One message of the built-in catalogue: static, read-only data.
struct CatalogueEntry {
  int id;
  const wchar_t* name;
  const wchar_t* text;
};

// A language's row: its code and its entries, ended by the entry whose name is null.
struct CatalogueLanguage {
  const wchar_t* code;
  const CatalogueEntry* entries;
};

// The row of a language number (0 English, 1 Dutch); null for a number without a row.
const CatalogueLanguage* catalogueLanguage(int language);

}  // namespace KYRCommon
