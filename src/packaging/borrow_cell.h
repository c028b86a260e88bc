// A value with a borrow state of its own: free, read by any number of readers,
// or changed by one writer.
//
// Python objects that hold a record keep it in a cell, apart from the class
// frame's object-level flag: getters read it, setters swap a new value in.
// Under the GIL a conflict can only come from Python code run while a reader
// holds the cell (a path getter calls pathlib) that assigns to the same
// object; that is a broken invariant and raises the internal failure.
#pragma once

#include "binding/error.h"

#include <Python.h>

#include <utility>

namespace vivireve::packaging {

template <class T> class BorrowCell {
public:
  explicit BorrowCell(T value) : value_(std::move(value)) {}
  BorrowCell(BorrowCell&& other) noexcept : value_(std::move(other.value_)) {}
  BorrowCell& operator=(BorrowCell&&) = delete;
  BorrowCell(const BorrowCell&) = delete;

  class Reader {
  public:
    explicit Reader(const BorrowCell& cell) : cell_(&cell) { ++cell_->state_; }
    Reader(Reader&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (cell_ != nullptr) --cell_->state_;
    }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

  private:
    const BorrowCell* cell_;
  };

  class Writer {
  public:
    explicit Writer(BorrowCell& cell) : cell_(&cell) { cell_->state_ = -1; }
    Writer(Writer&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Writer& operator=(Writer&&) = delete;
    ~Writer() {
      if (cell_ != nullptr) cell_->state_ = 0;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

  private:
    BorrowCell* cell_;
  };

  // Shared access; fails while a writer holds the cell.
  Reader read() const {
    if (state_ < 0) py::internal_failure("already mutably borrowed");
    return Reader(*this);
  }

  // Exclusive access; fails while anyone holds the cell.
  Writer write() {
    if (state_ != 0) py::internal_failure("already borrowed");
    return Writer(*this);
  }

private:
  mutable Py_ssize_t state_ = 0; // 0 free, n > 0 readers, -1 a writer
  T value_;
};

} // namespace vivireve::packaging
