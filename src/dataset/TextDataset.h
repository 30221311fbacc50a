#pragma once
// TaaTextDataset: the records of a CSV or JSON-lines file as a dataset of
// the framework, so that the table component's ImportTable, ExportTable and
// AddRecords move records between a table and a file.
//
// Files are UTF-8; text values are kept in the engine's 8-bit code page, as
// tables keep them. Values are written so that files move between locales:
// numbers with "." and no grouping, dates YYYY-MM-DD, times HH:MM:SS[.mmm],
// date-times YYYY-MM-DDTHH:MM:SS[.mmm], booleans true/false, BLOB and byte
// values in Base64 (memos as text). An empty CSV cell, and a JSON null or a
// missing key, is a null value.
//
// CSV follows RFC 4180: a header row of field names, then one row per
// record; a value holding a comma, a quote or a line break is quoted, a quote
// inside doubled; rows end in CRLF when written, CRLF or LF when read.
// JSON lines: one object per line, keys the field names.
//
// Reading (Open): the field definitions come from FieldDefs when it is set
// (header names are matched to them ignoring case), else from the file (all
// strings sized to the longest value, or with GuessTypes the narrowest of
// integer, float, date, date-time, boolean and string that fits every value).
// Lines that cannot be read (a header naming an unknown field, a value that
// does not convert, a string longer than its field, a quote not closed, a
// malformed JSON line) are left out and listed in Problems() with their line
// numbers; the other records load.
//
// Writing: CreateFile makes an empty dataset of the FieldDefs (open), records
// are appended or edited in memory, and SaveToFile writes them all.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/framework/DataSet.h"
#include "engine/blob/BlobStream.h"

namespace bidlark::dataset {

enum TaaTextFormat : std::uint8_t { tfCsv, tfJsonLines };

class TaaTextDataset : public framework::TDataSet, public engine::TaaBlobStreamOwner {
 public:
  TaaTextDataset();
  ~TaaTextDataset() override;

  std::string FileName;
  TaaTextFormat Format = tfCsv;
  // Guess field types from the values when the file defines the fields.
  bool GuessTypes = false;
  // The longest line (or CSV record) read, in bytes; longer ones are
  // problems.
  std::size_t MaxLineLength = 16u << 20;

  // "line N: reason" for every line left out at the last Open.
  [[nodiscard]] const std::vector<std::string>& Problems() const { return FProblems; }
  // Opens an empty dataset with the FieldDefs (FileName is not read).
  void CreateFile();
  // Writes every record to FileName (replacing it).
  void SaveToFile();
  // Writes the records to a string in the format.
  [[nodiscard]] std::string SaveToString();
  // Reads records from a string instead of FileName.
  void OpenFromString(const std::string& text);

  // ---- framework contract ----
  bool GetFieldData(const framework::TField& field, void* buffer) override;
  void SetFieldData(const framework::TField& field, const void* buffer) override;
  std::unique_ptr<engine::TaaBlobStream> CreateBlobStream(const framework::TField& field,
                                                          engine::TBlobStreamMode mode) override;
  void CloseBlob(const framework::TField& field) override;
  [[nodiscard]] bool BookmarkValid(const framework::TBookmark& bookmark) override;
  [[nodiscard]] int CompareBookmarks(const framework::TBookmark& a, const framework::TBookmark& b) override;

  // ---- TaaBlobStreamOwner ----
  [[nodiscard]] bool IsBlobOwnerReadOnly() const override { return false; }
  engine::TaaBlobStream& GetBlobFieldStream(std::int32_t fieldNo, engine::TBlobStreamMode mode) override;
  void BlobFieldChanged(std::int32_t fieldNo) override;
  void ShowBlobException(const std::exception&) noexcept override {}
  void CloseBlob(std::int32_t fieldNo) override;

 protected:
  [[nodiscard]] std::int32_t GetRecordSize() override;
  void GetBookmarkData(framework::TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(framework::TRecordBuffer buffer, const void* data) override;
  [[nodiscard]] framework::TBookmarkFlag GetBookmarkFlag(framework::TRecordBuffer buffer) override;
  void SetBookmarkFlag(framework::TRecordBuffer buffer, framework::TBookmarkFlag flag) override;
  framework::TGetResult GetRecord(framework::TRecordBuffer buffer, framework::TGetMode mode,
                                  bool doCheck) override;
  void InternalInitRecord(framework::TRecordBuffer buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  [[nodiscard]] bool IsCursorOpen() override { return FCursorOpen; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<std::int32_t>(FRows.size()); }
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalSetToRecord(framework::TRecordBuffer buffer) override;
  [[nodiscard]] std::int32_t GetRecordCount() override { return static_cast<std::int32_t>(FRows.size()); }
  [[nodiscard]] std::int32_t GetRecNo() override;
  void SetRecNo(std::int32_t value) override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(framework::TRecordBuffer buffer, bool append) override;

 private:
  struct TSlot {
    std::int32_t Offset = 0;  // has-value byte, then the native value
    std::int32_t Size = 0;    // bytes of the native value (4 for BLOBs: a pool index)
    bool Blob = false;
  };
  void ComputeLayout();
  void Load(const std::string& text);
  void LoadCsv(const std::string& text);
  void LoadJsonLines(const std::string& text);
  // Converts the values of one line (by field, absent = null) into a row;
  // false with `problem` set when one does not convert.
  bool MakeRow(const std::vector<const std::string*>& values, std::vector<std::uint8_t>& row,
               std::string& problem);
  [[nodiscard]] std::string ValueText(const std::uint8_t* row, std::int32_t field) const;
  // The records in the format, handed to `sink` a chunk at a time (the
  // chunk is emptied after each call).
  void WriteText(const std::function<void(std::string&)>& sink);
  [[nodiscard]] framework::TRecordBuffer ActiveRecord() const;
  [[nodiscard]] std::uint8_t* SlotOf(framework::TRecordBuffer buffer, const framework::TField& field) const;

  bool FCursorOpen = false;
  std::int32_t FCursor = -1;
  std::int32_t FRowSize = 0;
  std::vector<TSlot> FSlots;                     // by FieldNo - 1
  std::vector<std::vector<std::uint8_t>> FRows;  // in file order
  std::vector<std::string> FBlobPool;            // BLOB values, by index
  std::vector<std::string> FProblems;
  const std::string* FSourceText = nullptr;  // OpenFromString
  struct TBlobCache {
    std::unique_ptr<engine::TaaMemoryBlobStream> Stream;
    engine::TBlobStreamMode Mode = engine::bmRead;
  };
  std::vector<TBlobCache> FBlobStreams;
};

}  // namespace bidlark::dataset
