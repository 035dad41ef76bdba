// The candidate lines of a chunk's values (Decomposer.search_text): one
// block of UTF-8 text for the whole chunk, written beside its searches
// without the interpreter lock and handed to Python as a read-only buffer
// (sumform._core.Text), which the command line writes to its output as it
// stands: no bytes object per value, no copy.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/candidate_text.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/read_only_buffer.hpp"
#include "sumform/_ext/window_search.hpp"

namespace sumforms {
namespace ext {

// Blocks whose text was written out, kept for the text of the chunks to
// come: on its first write fresh memory faults a page in per 4 KiB, which
// costs more than the lines written into it, and a block too small for a
// chunk's text grows by a copy into fresh memory. A chunk takes the largest
// block kept, so that after a batch's first chunks its text fits without
// growing; a few blocks are kept, the smallest given back to the system
// first, within a budget (a larger block, one value's huge result, goes
// back at once).
class TextBlocks {
 public:
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

  // The largest block kept and its capacity, or (null, 0).
  std::pair<char*, std::size_t> take() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_ == 0) return {nullptr, 0};
    std::size_t largest = 0;
    for (std::size_t i = 1; i < count_; ++i)
      if (blocks_[i].second > blocks_[largest].second) largest = i;
    const std::pair<char*, std::size_t> taken = blocks_[largest];
    blocks_[largest] = blocks_[--count_];
    keptBytes_ -= taken.second;
    return taken;
  }

  // Keeps `block` (of std::malloc) or frees it, or frees smaller ones kept.
  void give(char* block, std::size_t capacity) {
    if (block == nullptr) return;
    if (capacity > kKeptBytes) {
      std::free(block);
      return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    blocks_[count_++] = {block, capacity};
    keptBytes_ += capacity;
    while (count_ > kKept || keptBytes_ > kKeptBytes) {
      std::size_t smallest = 0;
      for (std::size_t i = 1; i < count_; ++i)
        if (blocks_[i].second < blocks_[smallest].second) smallest = i;
      std::free(blocks_[smallest].first);
      keptBytes_ -= blocks_[smallest].second;
      blocks_[smallest] = blocks_[--count_];
    }
  }

  // Bytes per line of the last chunk's text, for the room of the next
  // chunk's: made at once, its block does not grow (a copy) line by line.
  void wrote(std::size_t lines, std::size_t bytes) {
    if (lines == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    lines_ = lines;
    bytes_ = bytes;
  }
  std::size_t roomFor(std::size_t lines) {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_ == 0 ? 0 : lines * (bytes_ / lines_ + 1);
  }

 private:
  std::mutex mutex_;
  std::size_t lines_ = 0, bytes_ = 0;
  std::pair<char*, std::size_t> blocks_[kKept + 1];  // one more: the block given, before the smallest goes
  std::size_t count_ = 0, keptBytes_ = 0;
};

// Never destroyed: a Text may outlive the module's statics at exit.
inline TextBlocks& textBlocks() {
  static TextBlocks* const blocks = new TextBlocks();
  return *blocks;
}

// sumform._core.Text: the lines of a chunk, a read-only buffer of bytes.
struct TextObject {
  BufferHead head;
  char* block;
  std::size_t capacity;
};

inline void releaseText(PyObject* self) {
  TextObject* text = reinterpret_cast<TextObject*>(self);
  textBlocks().give(text->block, text->capacity);
}

// Made on first use, and only by search_text.
inline PyTypeObject* textType() {
  return bufferTypeOnFirstUse<TextObject, releaseText>(
      "sumform._core.Text", "Candidate lines of a chunk's values: a read-only buffer of UTF-8 bytes.");
}

// A Text holding the buffer's block (taken from it).
inline PyObject* newText(sumforms::TextBuffer& buffer) {
  PyTypeObject* type = textType();
  PyObject* self = type == NULL ? NULL : type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  TextObject* text = reinterpret_cast<TextObject*>(self);
  BufferHead& head = text->head;
  head.shape[0] = static_cast<Py_ssize_t>(buffer.size());
  head.strides[0] = 1;
  head.format = "B";
  head.name = "Text";
  head.ndim = 1;
  text->capacity = buffer.capacity();
  text->block = buffer.release();
  head.data = head.shape[0] == 0 ? noStorage() : text->block;
  return self;
}

// (text, ends): the Text, and per entry where its lines end in it (they
// start where the made entry before ends), None where the entry was None.
inline PyObject* textAndEnds(sumforms::TextBuffer& buffer, const std::vector<std::size_t>& ends,
                             const std::vector<ValueEntry>& entries) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(entries.size()));
  for (std::size_t i = 0; list != NULL && i < entries.size(); ++i) {
    PyObject* end = Py_None;
    if (entries[i].made) {
      end = PyLong_FromSize_t(ends[i]);
    } else {
      Py_INCREF(end);
    }
    if (end == NULL) Py_CLEAR(list);
    else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), end);
  }
  PyObject* text = list == NULL ? NULL : newText(buffer);
  PyObject* result = text == NULL ? NULL : PyTuple_Pack(2, text, list);
  Py_XDECREF(text);
  Py_XDECREF(list);
  return result;
}

// The rows a thread's order buffers keep room for between chunks (some
// 100 bytes a row); a value with more gives its memory back.
constexpr std::size_t kKeptOrderRows = std::size_t{1} << 16;

// What search_text makes of a parsed search: the candidate lines of each
// entry, [None | (prefix, measured, [(ion, window), ...]), ...], written
// after the searches in the same stretch without the lock, as (text, ends).
// NULL with the error set.
inline PyObject* searchText(WindowSearch& search, const HillColumns& hill, PyObject* layoutArg,
                            PyObject* entriesArg) {
  sumforms::TextLayout layout;
  std::vector<ValueEntry> entries;
  EntryParser parser(search, true);
  if (!parseTextLayout(layoutArg, search.alphabet(), hill, layout) || !parser.parse(entriesArg, entries)) return NULL;
  const std::pair<char*, std::size_t> kept = textBlocks().take();
  sumforms::TextBuffer text(kept.first, kept.second);
  std::vector<std::size_t> ends;
  auto write = [&](sumforms::SearchControl control) {
    // The thread's order buffers serve every chunk it writes (a batch's
    // worker, or the caller's thread).
    thread_local sumforms::CandidateOrderBuffers buffers;
    sumforms::SearchStatus status = sumforms::SearchStatus::Complete;
    std::size_t lines = 0;
    try {
      for (const ValueEntry& entry : entries)
        for (const sumforms::IonRows& part : entry.found) lines += entry.made ? part.rows->rows() : 0;
      if (layout.selection.limit >= 0)
        lines = std::min(lines, entries.size() * static_cast<std::size_t>(layout.selection.limit));
      text.reserve(textBlocks().roomFor(lines));
      ends.resize(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].made)
          sumforms::appendCandidateLines(layout, entries[i].prefix, entries[i].measured, entries[i].found, text,
                                         buffers, control);
        ends[i] = text.size();
      }
    } catch (const sumforms::SearchCancelled&) {
      status = sumforms::SearchStatus::Cancelled;
    } catch (const std::bad_alloc&) {
      status = sumforms::SearchStatus::OutOfMemory;
    }
    buffers.keepAtMost(kKeptOrderRows);
    if (status == sumforms::SearchStatus::Complete) textBlocks().wrote(lines, text.size());
    return status;
  };
  if (!search.run(write)) return NULL;
  return textAndEnds(text, ends, entries);
}

}  // namespace ext
}  // namespace sumforms
