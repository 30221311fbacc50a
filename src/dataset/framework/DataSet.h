#pragma once
// TDataSet, TDataSource and TDataLink: the dataset framework's cursor, state
// machine and notification paths.
//
// The record-buffer ring. A dataset keeps BufferCount record buffers (the
// largest buffer count any data link asks for, at least 1) plus one spare
// used for fetching. Buffers 0 .. RecordCount()-1 hold consecutive records
// of the dataset in display order; ActiveRecord() is the one the cursor is
// on. The "current record" is the buffer the concrete dataset's own cursor
// stands on, or -1 when that is unknown; before fetching next or prior the
// framework moves the concrete cursor to the first or last buffer
// (InternalSetToRecord, InternalFirst, InternalLast by the buffer's
// bookmark flag) and asks GetRecord for the neighbour. Resync re-reads the
// ring around the concrete cursor: exact (the record must be there) and/or
// centred (the active record in the middle of the window).
//
// States: inactive (closed), browse, edit, insert, set-key (key buffers),
// and the temporary calc-fields, filter and new-value states in which the
// active buffer is the calculation buffer, the record being filtered or the
// new value. Operations that need another state raise EDatabaseError with
// the framework's messages ("Cannot perform this operation on a closed
// dataset", "Dataset not in edit or insert mode", ...).
//
// Notifications go to every enabled data source and from it to its data
// links; DisableControls / EnableControls hold them back (a change while
// disabled becomes one data-set-changed notice when re-enabled).
//
// The virtual operations in the "contract" section are what a concrete
// dataset implements; the framework calls them with the meanings given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/framework/Fields.h"
#include "dataset/framework/Types.h"
#include "dataset/framework/Variant.h"
#include "engine/blob/BlobStream.h"

namespace bidlark::dataset::framework {

class TDataSource;
class TDataLink;

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // ---- life and state ----
  [[nodiscard]] bool Active() const { return FState != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  [[nodiscard]] TDataSetState State() const { return FState; }
  [[nodiscard]] bool Modified() const { return FModified; }
  [[nodiscard]] bool CanModify() { return GetCanModify(); }
  // Raises "Cannot perform this operation on a closed dataset" /
  // "... on an open dataset".
  void CheckActive() const;
  void CheckInactive() const;
  // Posts or cancels a pending edit (and leaves the set-key state).
  void CheckBrowseMode();

  // ---- navigation ----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves the cursor; returns the distance moved.
  std::int32_t MoveBy(std::int32_t distance);
  [[nodiscard]] bool Bof() const { return FBOF; }
  [[nodiscard]] bool Eof() const { return FEOF; }
  [[nodiscard]] bool IsEmpty() const { return FBOF && FEOF; }
  [[nodiscard]] std::int32_t RecNo() { return GetRecNo(); }
  void SetRecNoValue(std::int32_t value) { SetRecNo(value); }
  [[nodiscard]] std::int32_t RecordCount() { return GetRecordCount(); }
  // Re-reads the ring around the concrete cursor.
  void Resync(TResyncMode mode);
  void Refresh();
  // The find operations over the records matching the dataset's filter
  // text (FindRecord); each answers Found().
  bool FindFirst();
  bool FindLast();
  bool FindNext();
  bool FindPrior();
  [[nodiscard]] bool Found() const { return FFound; }

  // ---- bookmarks ----
  [[nodiscard]] std::int32_t BookmarkSize() const { return FBookmarkSize; }
  // The active record's bookmark; empty when there is none (closed, empty,
  // inserting).
  [[nodiscard]] TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);

  // ---- editing ----
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // Controls write their pending edits (deUpdateRecord).
  void UpdateRecord();

  // ---- fields ----
  [[nodiscard]] TFields& Fields() { return FFields; }
  [[nodiscard]] TFieldDefs& FieldDefs() { return FFieldDefs; }
  [[nodiscard]] TIndexDefs& IndexDefs() { return FIndexDefs; }
  [[nodiscard]] TField* FindField(const std::string& name) const { return FFields.FindField(name); }
  [[nodiscard]] TField& FieldByName(const std::string& name) const { return FFields.FieldByName(name); }
  [[nodiscard]] std::int32_t FieldCount() const { return FFields.Count(); }
  // Fields were made from the definitions at open (no persistent fields).
  [[nodiscard]] bool DefaultFields() const { return FDefaultFields; }
  // Bytes of the calculated-field area (every calculated field's has-value
  // byte and value).
  [[nodiscard]] std::int32_t CalcFieldsSize() const { return FCalcFieldsSize; }
  bool AutoCalcFields = true;
  // Values of several fields (names separated by ";"): one value for one
  // field, an array otherwise.
  [[nodiscard]] TVariant FieldValues(const std::string& fieldNames);

  // ---- filter ----
  [[nodiscard]] const std::string& Filter() const { return FFilterText; }
  virtual void SetFilterText(const std::string& value) { FFilterText = value; }
  [[nodiscard]] TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions value) { FFilterOptions = value; }
  [[nodiscard]] bool Filtered() const { return FFiltered; }
  void SetFilteredValue(bool value) { SetFiltered(value); }

  // ---- controls ----
  void DisableControls();
  void EnableControls();
  [[nodiscard]] bool ControlsDisabled() const { return FDisableCount > 0; }

  // ---- events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TFilterRecordEvent OnFilterRecord;

  // ---- the buffer ring (for data links and concrete datasets) ----
  [[nodiscard]] std::int32_t BufferCount() const { return FBufferCount; }
  [[nodiscard]] std::int32_t RecordCountInBuffers() const { return FRecordCount; }
  [[nodiscard]] std::int32_t ActiveRecord() const { return FActiveRecord; }
  [[nodiscard]] std::int32_t CurrentRecord() const { return FCurrentRecord; }
  // Buffer i of the ring (0 .. BufferCount(); the last one is the spare).
  [[nodiscard]] TRecordBuffer Buffer(std::int32_t i) const { return FBuffers[static_cast<std::size_t>(i)]; }
  // The buffer of the active record (nullptr while closed).
  [[nodiscard]] TRecordBuffer ActiveBuffer() const;
  [[nodiscard]] TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  // The buffer being filtered (dsFilter).
  [[nodiscard]] TRecordBuffer FilterBuffer() const { return FFilterBuffer; }
  // The buffer the fields read and write in the present state: the active
  // one in browse (none while empty), edit and insert, the calculation buffer
  // in calc-fields, the filter buffer in filter; nullptr in the other states,
  // whose buffers the dataset keeps itself (the key buffer of set-key).
  [[nodiscard]] TRecordBuffer StateBuffer() const;

  // ---- contract: field values ----
  // The native value of a field of the record the state selects into
  // buffer (nullptr: only whether it has a value); false when null.
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  // Stores a native value (nullptr: null) into that record.
  virtual void SetFieldData(const TField& field, const void* buffer) = 0;
  // A stream over a BLOB field's value of the active record. The stream
  // tells the dataset when it is destroyed (CloseBlob).
  virtual std::unique_ptr<engine::TaaBlobStream> CreateBlobStream(const TField& field,
                                                                  engine::TBlobStreamMode mode);
  virtual void CloseBlob(const TField& field);
  // The conversion between a field's value form and its native form; the
  // identity unless a dataset changes it.
  virtual void DataConvert(const TField& field, const void* source, void* dest, bool toNative);
  // Tells the framework a field changed (deFieldChange): marks the record
  // modified, recomputes calculated fields, runs OnChange, notifies links.
  void DataEvent(TDataEvent event, const void* info);

  // Lookups by value.
  virtual bool Locate(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options);
  virtual TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                          const std::string& resultFields);
  [[nodiscard]] virtual bool BookmarkValid(const TBookmark& bookmark);
  // -1, 0 or 1.
  [[nodiscard]] virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

 protected:
  // ---- contract: record buffers ----
  virtual TRecordBuffer AllocRecordBuffer();
  virtual void FreeRecordBuffer(TRecordBuffer& buffer);
  // Bytes of one record buffer.
  [[nodiscard]] virtual std::int32_t GetRecordSize() = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
  [[nodiscard]] virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  // Fetches the record after / before the concrete cursor, or the one under
  // it, into buffer (computing its calculated fields through GetCalcFields)
  // and moves the cursor there. doCheck: raise rather than answer grError.
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  // A blank record for insertion.
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void ClearCalcFields(TRecordBuffer buffer);

  // ---- contract: cursor ----
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  [[nodiscard]] virtual bool IsCursorOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalRefresh() {}
  virtual void InternalHandleException();
  [[nodiscard]] virtual std::int32_t GetRecordCount() { return -1; }
  [[nodiscard]] virtual std::int32_t GetRecNo() { return -1; }
  virtual void SetRecNo(std::int32_t) {}
  virtual bool FindRecord(bool restart, bool goForward);
  virtual void SetFiltered(bool value) { FFiltered = value; }
  virtual void UpdateIndexDefs() {}
  [[nodiscard]] virtual bool GetCanModify() { return true; }
  [[nodiscard]] virtual TDataSource* GetDataSource() { return nullptr; }

  // ---- contract: editing ----
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalCancel() {}
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  // Leaves the set-key state (Post while in it).
  virtual void PostKeyBuffer(bool commit);

  // ---- for concrete datasets ----
  virtual void DoOnNewRecord();
  void SetBookmarkSize(std::int32_t size) { FBookmarkSize = size; }
  void SetState(TDataSetState value);
  // A temporary state (calculation, filter, set-key for filling keys);
  // returns the previous one for RestoreState.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  // Computes the calculated fields of a buffer (OnCalcFields in the
  // calculation state), when there are any.
  void GetCalcFields(TRecordBuffer buffer);
  void SetFound(bool value) { FFound = value; }
  // The concrete cursor no longer stands on a known buffer.
  void CursorPosChanged() { FCurrentRecord = -1; }
  // Moves the concrete cursor to the active record's buffer.
  void UpdateCursorPos();
  void ClearBuffers();
  void SetFilterBuffer(TRecordBuffer buffer) { FFilterBuffer = buffer; }
  void SetModified(bool value) { FModified = value; }
  // Adds the calculated-field area to the record size (at open).
  void InitCalcFields();
  void DoBeforeScroll();
  void DoAfterScroll();
  // The field objects: bound to the definitions by name, type and size, or
  // made from them when there are no persistent fields.
  void CreateFields();
  void BindFields(bool binding);
  void DestroyDefaultFields();
  // Set while the dataset is being destroyed.
  bool FDestroying = false;

 private:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;

  void OpenCursor();
  void CloseCursor();
  void SetBufListSize(std::int32_t count);
  void FreeBuffers();
  void UpdateBufferCount();
  void ActivateBuffers();
  void MoveBuffer(std::int32_t from, std::int32_t to);
  void SetCurrentRecord(std::int32_t index);
  bool GetNextRecord();
  bool GetPriorRecord();
  std::int32_t GetNextRecords();
  std::int32_t GetPriorRecords();
  // MoveBy's walk over the ring; `scrolled` gets how far the window moved.
  std::int32_t Scroll(std::int32_t distance, std::int32_t& scrolled);
  void InitRecord(TRecordBuffer buffer);
  void BeginInsertAppend();
  void EndInsertAppend();
  void NotifyLinks(TDataEvent event, const void* info);
  void UpdateCalcFields();
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  static void Fire(const TDataSetNotifyEvent& event, TDataSet& self) {
    if (event) event(self);
  }

  TDataSetState FState = dsInactive;
  bool FBOF = true;
  bool FEOF = true;
  bool FModified = false;
  bool FFound = false;
  bool FDefaultFields = false;
  bool FFiltered = false;
  bool FEnableEvent = false;
  std::string FFilterText;
  TFilterOptions FFilterOptions = 0;
  std::int32_t FDisableCount = 0;
  std::int32_t FBookmarkSize = 0;
  std::int32_t FCalcFieldsSize = 0;
  std::int32_t FBufferCount = 0;
  std::int32_t FRecordCount = 0;
  std::int32_t FActiveRecord = 0;
  std::int32_t FCurrentRecord = -1;
  std::vector<TRecordBuffer> FBuffers;  // FBufferCount + 1 when open
  TRecordBuffer FCalcBuffer = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;
  TBookmark FInsertAnchor;  // the record an insertion stands before
  TFieldDefs FFieldDefs;
  TIndexDefs FIndexDefs;
  TFields FFields;
  std::vector<TDataSource*> FDataSources;  // not owned
};

// Connects data links (controls) to one dataset.
class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  [[nodiscard]] TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* dataSet);
  [[nodiscard]] bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  // The dataset's state, inactive when disabled or without a dataset.
  [[nodiscard]] TDataSetState State() const;
  // Puts the dataset into edit mode when it is browsing and can be changed.
  void Edit();

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField* field)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

  [[nodiscard]] const std::vector<TDataLink*>& DataLinks() const { return FDataLinks; }

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, const void* info);
  void NotifyLinks(TDataEvent event, const void* info);

  TDataSet* FDataSet = nullptr;  // not owned
  bool FEnabled = true;
  TDataSetState FState = dsInactive;
  std::vector<TDataLink*> FDataLinks;  // not owned
};

// What a control (or a master-detail link) overrides to follow a dataset.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  [[nodiscard]] TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* source);
  [[nodiscard]] TDataSet* DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }
  [[nodiscard]] bool Active() const { return FActive; }
  [[nodiscard]] bool Editing() const { return FEditing; }
  bool ReadOnly = false;
  // How many records the control shows (a grid asks for its row count).
  [[nodiscard]] std::int32_t BufferCount() const { return FBufferCount; }
  void SetBufferCount(std::int32_t value);
  // The active record's index within this link's window (0 .. BufferCount-1).
  [[nodiscard]] std::int32_t ActiveRecord() const;
  [[nodiscard]] std::int32_t RecordCount() const;
  // Puts the dataset into edit mode (false when it cannot).
  bool Edit();
  // Asks the controls to write pending edits (deUpdateRecord runs UpdateData).
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(std::int32_t /*distance*/) { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void EditingChanged() {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void FocusControl(TField* /*field*/) {}

 private:
  friend class TDataSource;
  friend class TDataSet;
  void DataEvent(TDataEvent event, const void* info);
  void UpdateState();
  void UpdateRange();

  TDataSource* FDataSource = nullptr;  // not owned
  bool FActive = false;
  bool FEditing = false;
  bool FUpdating = false;
  std::int32_t FBufferCount = 1;
  std::int32_t FFirstRecord = 0;
};

}  // namespace bidlark::dataset::framework
