// The rowlens module for Python: tables read through the library's own
// walk, its JSON form, rows and scan (rowgrid.h), never by a reader of the
// module's own. Every report of the library becomes a rowlens.Error for the
// length of the call that made it, through the library's report handler.
// Edits go through the library's edit model (rowgrid_edit.h); an edited
// table is read from its layout, laid out again at the first read after an
// edit.
//
// The interpreter's lock is never released: the library's report handler is
// one for the whole process, and the scan swaps it for its own while it
// runs, so that a call in another thread would take the scan's handler.
#include "rowgrid.h"
#include "rowgrid_edit.h"

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
// Ordered, so that a row's keys keep the schema's order.
using json = nlohmann::ordered_json;

namespace {

// A report of the library, carried out of it by the handler below.
struct library_report {
    std::string text;
};

[[noreturn]] void throw_report(const char* report) { throw library_report{report}; }

// The library's reports become exceptions while a call into it runs; the
// handler that was in place before comes back on every way out. The
// interpreter's lock is held throughout, so no other call swaps it meanwhile.
class taking_reports {
public:
    taking_reports() : previous_(set_die_handler(throw_report)) {}
    ~taking_reports() { set_die_handler(previous_); }
    taking_reports(const taking_reports&) = delete;
    taking_reports& operator=(const taking_reports&) = delete;

private:
    die_handler previous_;
};

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using owned_file = std::unique_ptr<std::FILE, file_closer>;

// A scratch file for the library's output, removed when closed.
owned_file scratch_file()
{
    owned_file file(std::tmpfile());
    if (!file) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return file;
}

void rewind_for_reading(std::FILE* file)
{
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// The file that a table and everything read from it share.
struct source {
    owned_file stream;
    std::string name;  // for repr
};
using shared_source = std::shared_ptr<source>;

// A path, bytes-like data, or a binary file object read from its position to
// its end. Data and file objects are copied into a scratch file, since the
// library's walk reads a std::FILE* that seeks.
shared_source open_source(const py::object& what)
{
    auto opened = std::make_shared<source>();
    const py::module_ os = py::module_::import("os");
    if (py::isinstance<py::str>(what) || py::isinstance(what, os.attr("PathLike"))) {
        const py::bytes path = os.attr("fsencode")(what);
        const std::string path_text = path;
        opened->stream.reset(std::fopen(path_text.c_str(), "rb"));
        if (!opened->stream) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, what.ptr());
            throw py::error_already_set();
        }
        opened->name = py::str(os.attr("fsdecode")(what));
        return opened;
    }
    opened->stream = scratch_file();
    auto copy = [&](const py::buffer& data) {
        const py::buffer_info info = data.request();
        const auto size = static_cast<std::size_t>(info.size * info.itemsize);
        if (size != 0 && std::fwrite(info.ptr, 1, size, opened->stream.get()) != size) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    };
    if (py::isinstance<py::bytes>(what) || py::isinstance<py::bytearray>(what) ||
        py::isinstance<py::memoryview>(what)) {
        copy(py::memoryview(what));
        opened->name = "<bytes>";
    } else if (py::hasattr(what, "read")) {
        constexpr int chunk = 1 << 20;
        for (;;) {
            const py::object part = what.attr("read")(chunk);
            if (!py::isinstance<py::bytes>(part) && !py::isinstance<py::bytearray>(part))
                throw py::type_error("the file object must be opened in binary mode");
            if (py::len(part) == 0)
                break;
            copy(py::memoryview(part));
        }
        opened->name = py::hasattr(what, "name") ? std::string(py::str(what.attr("name"))) : "<file>";
    } else {
        throw py::type_error("rowlens.open takes a path, bytes or a binary file object");
    }
    rewind_for_reading(opened->stream.get());
    return opened;
}

// A text of the JSON form: a string where its bytes are UTF-8, {"bytes": hex}
// otherwise, null for a name beyond the string table.
py::object text_value(const json& text)
{
    if (text.is_null())
        return py::none();
    if (text.is_string())
        return py::str(text.get_ref<const std::string&>());
    const std::string& hex = text.at("bytes").get_ref<const std::string&>();
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return py::bytes(bytes);
}

// A 32-bit float as the JSON form writes it: its shortest decimal, or a
// text for one that is not finite.
double float_value(const json& number)
{
    if (number.is_number())
        return static_cast<double>(static_cast<float>(number.get<double>()));
    const std::string& text = number.get_ref<const std::string&>();
    const bool negative = text[0] == '-';
    const double magnitude = text.find("inf") != std::string::npos ? HUGE_VAL : std::nan("");
    return negative ? -magnitude : magnitude;
}

class table;
struct data_cell;
py::bytes cell_bytes(const data_cell& cell);

// A data cell: where its bytes lie and, when they hold one, its table.
struct data_cell {
    shared_source file;
    std::uint32_t offset;  // from the data area
    std::uint32_t size;
    file_position position;            // of its bytes in the file
    std::optional<file_position> table_at;  // the nested table's magic
};

struct column_info {
    py::object name;  // str, bytes, or None
    std::string key;  // the row key of the JSON form
    int type;
    std::string storage;
    int code;
    py::object row_offset;  // None but for per-row columns
    py::object value;       // a constant's value, None otherwise
};

class table {
public:
    table(shared_source file, file_position offset);

    py::object name() { refresh(); return name_; }
    const utf_header_summary& summary() { refresh(); return summary_; }
    file_position offset() const { return offset_; }
    const std::vector<column_info>& columns() { refresh(); return columns_; }
    // Without laying the table out again: len(t) in a loop of edits stays cheap.
    std::uint64_t size() const { return edits_ ? edits_->rows : summary_.rows; }
    const std::string& file_name() const { return file_->name; }
    bool edited() const { return edits_ != nullptr; }

    py::dict row(std::int64_t index);
    py::object column(const std::string& key);
    py::object value(const json& cell, int code) const;

    void set(std::int64_t row, const std::string& key, const py::object& value);
    void insert_row(std::int64_t at, const py::object& values);
    void delete_row(std::int64_t index);
    void save(const py::object& path, bool force);
    file_position save_into(const py::object& path, file_position offset, bool force, bool append);

private:
    // The header, the columns and the rows of the view, read again.
    void read_view();
    // The view laid out again from the edits, where an edit came after it.
    void refresh();
    // The edit model, loaded at the first edit.
    utf_edit::edit_table& edits();
    // The edit is made, or refused with ValueError; the view is stale.
    void edit_made(const utf_edit::refusal& why);
    std::uint64_t row_index(std::int64_t index, std::uint64_t count) const;
    // The rows [first, first + count) in the JSON form.
    json rows_json(std::uint64_t first, std::uint64_t count) const;
    const column_info& column_of(const std::string& key);
    std::size_t column_index(const std::string& key) const;
    void set_at(std::uint64_t row, std::size_t column, const py::handle& value);

    shared_source file_;
    file_position offset_;  // in the file that the table was opened from
    // The view read: the file opened, or once edited the layout of the
    // edits in a scratch file, and the table's offset there.
    shared_source view_;
    file_position view_offset_;
    utf_header_summary summary_{};
    py::object name_;
    std::vector<column_info> columns_;
    std::shared_ptr<utf_edit::edit_table> edits_;
    bool stale_ = false;
    // The block of rows last read, so that iteration reads each block once.
    std::uint64_t block_first_ = 0;
    std::vector<py::dict> block_;
};

// Rows are read this many at a time: each read walks the header, schema and
// string table again.
constexpr std::uint64_t rows_per_block = 4096;

table::table(shared_source file, file_position offset)
    : file_(std::move(file)), offset_(offset), view_(file_), view_offset_(offset)
{
    if (offset < 0)
        throw py::value_error("negative offset");
    {
        taking_reports reports;
        const utf_walk_result found = query_utf(file_->stream.get(), offset, nullptr);
        if (found.valid == 0)
            throw py::value_error("not a @UTF table at offset " + std::to_string(offset));
    }
    read_view();
}

void table::read_view()
{
    json head;
    {
        taking_reports reports;
        std::string name;
        summary_ = read_utf_summary(view_->stream.get(), view_offset_, name);
        summary_.table_name = nullptr;
        head = rows_json(0, 0);
    }
    name_ = text_value(head.at("name"));
    columns_.clear();
    block_.clear();
    block_first_ = 0;
    for (const json& entry : head.at("columns")) {
        column_info column;
        column.name = text_value(entry.at("name"));
        column.key = entry.contains("key") ? entry.at("key").get<std::string>()
                                           : entry.at("name").get<std::string>();
        column.type = entry.at("type").get<int>();
        column.storage = entry.at("storage").get<std::string>();
        column.code = entry.at("code").get<int>();
        column.row_offset = entry.contains("row_offset") ? py::int_(entry.at("row_offset").get<std::uint32_t>())
                                                         : py::object(py::none());
        column.value = entry.contains("value") ? value(entry.at("value"), column.code) : py::object(py::none());
        columns_.push_back(std::move(column));
    }
}

void table::refresh()
{
    if (!stale_)
        return;
    std::vector<std::uint8_t> laid_out;
    {
        taking_reports reports;
        laid_out = utf_edit::lay_out(*edits_);
    }
    auto scratch = std::make_shared<source>();
    scratch->stream = scratch_file();
    scratch->name = file_->name;
    if (!laid_out.empty() &&
        std::fwrite(laid_out.data(), 1, laid_out.size(), scratch->stream.get()) != laid_out.size()) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    rewind_for_reading(scratch->stream.get());
    view_ = std::move(scratch);
    view_offset_ = 0;
    stale_ = false;
    read_view();
}

json table::rows_json(std::uint64_t first, std::uint64_t count) const
{
    const owned_file out = scratch_file();
    {
        taking_reports reports;
        write_utf_json_rows(view_->stream.get(), view_offset_, first, count, out.get());
    }
    rewind_for_reading(out.get());
    return json::parse(out.get());
}

py::object table::value(const json& cell, int code) const
{
    if (cell.is_null())
        return py::none();
    switch (code) {
    case 8:
        return py::float_(float_value(cell));
    case 10:
        return text_value(cell);
    case 11: {
        data_cell data;
        data.file = view_;
        data.offset = cell.at("offset").get<std::uint32_t>();
        data.size = cell.at("size").get<std::uint32_t>();
        data.position = static_cast<file_position>(summary_.table_offset) + 8 + summary_.data_offset + data.offset;
        if (cell.contains("table"))
            data.table_at = cell.at("table").at("offset").get<file_position>();
        return py::cast(std::move(data));
    }
    default:
        if (cell.is_number_unsigned())
            return py::int_(cell.get<std::uint64_t>());
        return py::int_(cell.get<std::int64_t>());
    }
}

py::dict table::row(std::int64_t index)
{
    refresh();
    const auto rows = static_cast<std::int64_t>(summary_.rows);
    if (index < 0)
        index += rows;
    if (index < 0 || index >= rows)
        throw py::index_error("row index out of range");
    const auto wanted = static_cast<std::uint64_t>(index);
    if (wanted < block_first_ || wanted >= block_first_ + block_.size()) {
        block_.clear();
        block_first_ = wanted / rows_per_block * rows_per_block;
        const json read = rows_json(block_first_, rows_per_block);
        for (const json& entry : read.at("rows")) {
            py::dict converted;
            std::size_t i = 0;
            for (const auto& [key, cell] : entry.items())
                converted[py::str(key)] = value(cell, columns_.at(i++).code);
            block_.push_back(std::move(converted));
        }
    }
    // A copy, so that a caller's change to its row leaves the block as read.
    return py::reinterpret_steal<py::dict>(PyDict_Copy(block_.at(wanted - block_first_).ptr()));
}

const column_info& table::column_of(const std::string& key)
{
    refresh();
    for (const column_info& column : columns_)
        if (column.key == key)
            return column;
    throw py::key_error(key);
}

// The numbers of a numeric column from its CSV lines, one value a line
// after the line of its key; false for a cell that holds no number (an
// undefined column's empty cell).
template <typename Number>
bool read_csv_numbers(std::FILE* csv, Number* numbers, std::size_t count)
{
    std::vector<char> line(64);
    auto next_line = [&]() -> std::size_t {
        std::size_t length = 0;
        for (int c; (c = std::getc(csv)) != EOF && c != '\n';) {
            if (length + 1 >= line.size())
                line.resize(line.size() * 2);
            line[length++] = static_cast<char>(c);
        }
        if (length != 0 && line[length - 1] == '\r')
            --length;
        line[length] = '\0';
        return length;
    };
    next_line();  // the key
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = next_line();
        if (length == 0)
            return false;
        if constexpr (std::is_floating_point_v<Number>) {
            // strtod reads "inf", "-inf", "nan" and "-nan" as well; the
            // shortest decimal gives the same float back.
            numbers[i] = static_cast<float>(std::strtod(line.data(), nullptr));
        } else {
            const auto read = std::from_chars(line.data(), line.data() + length, numbers[i]);
            if (read.ec != std::errc{})
                return false;
        }
    }
    return true;
}

template <typename Number>
py::object numeric_column(std::FILE* csv, std::size_t count, bool have_numpy)
{
    // No array is made without numpy: even an empty one imports it.
    std::vector<Number> numbers(have_numpy ? 0 : count);
    std::optional<py::array_t<Number>> array;
    Number* into = numbers.data();
    if (have_numpy) {
        array.emplace(static_cast<py::ssize_t>(count));
        into = array->mutable_data();
    }
    if (!read_csv_numbers(csv, into, count))
        throw std::logic_error("a numeric column's CSV holds a cell that is not a number");
    if (array)
        return std::move(*array);
    py::list values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = py::cast(numbers[i]);
    return values;
}

// A text column from its TSV lines, one text a line after the line of its
// key. TSV escapes tab, LF, CR and backslash, and writes each byte that is
// no part of valid UTF-8 as \xHH: a text with such a byte is bytes.
py::list text_column(std::FILE* tsv, std::size_t count)
{
    std::string line;
    auto next_line = [&] {
        line.clear();
        for (int c; (c = std::getc(tsv)) != EOF && c != '\n';)
            line.push_back(static_cast<char>(c));
    };
    next_line();  // the key
    py::list values(count);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        next_line();
        text.clear();
        bool raw = false;
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (line[at] != '\\' || at + 1 >= line.size()) {
                text.push_back(line[at]);
                continue;
            }
            const char escaped = line[++at];
            if (escaped == 'x' && at + 2 < line.size()) {
                text.push_back(static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16)));
                at += 2;
                raw = true;
            } else {
                text.push_back(escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped);
            }
        }
        values[i] = raw ? py::object(py::bytes(text)) : py::object(py::str(text));
    }
    return values;
}

py::object table::column(const std::string& key)
{
    const column_info& column = column_of(key);
    bool have_numpy = true;
    try {
        py::module_::import("numpy");
    } catch (const py::error_already_set&) {
        have_numpy = false;
    }
    // The column's CSV (TSV for texts) first: the walk checks the whole
    // table, and a table that repeats its bytes (rows without a width) meets
    // the expansion guard here, before anything as large as its claimed rows
    // is made.
    const bool text = column.storage != "undefined" && column.code == 10;
    const owned_file csv = scratch_file();
    {
        taking_reports reports;
        utf_rows_request request;
        request.form = text ? utf_rows_form::tsv : utf_rows_form::csv;
        request.columns = {key};
        write_utf_rows(view_->stream.get(), view_offset_, request, csv.get());
    }
    rewind_for_reading(csv.get());
    const std::size_t count = summary_.rows;
    const bool numeric = column.storage != "undefined" && column.code <= 8 && column.code != 7;
    if (text) {
        py::list values = text_column(csv.get(), count);
        if (!have_numpy)
            return values;
        return py::module_::import("numpy").attr("array")(values, "dtype"_a = "object");
    }
    if (!numeric) {
        py::list values;
        for (std::size_t i = 0; i < count; ++i)
            values.append(row(static_cast<std::int64_t>(i))[py::str(key)]);
        if (!have_numpy)
            return values;
        return py::module_::import("numpy").attr("array")(values, "dtype"_a = "object");
    }
    switch (column.code) {
    case 0:
    case 1:
        return numeric_column<std::uint8_t>(csv.get(), count, have_numpy);
    case 2:
    case 3:
        return numeric_column<std::uint16_t>(csv.get(), count, have_numpy);
    case 4:
    case 5:
        return numeric_column<std::int32_t>(csv.get(), count, have_numpy);
    case 6:
        return numeric_column<std::uint64_t>(csv.get(), count, have_numpy);
    default:
        return numeric_column<float>(csv.get(), count, have_numpy);
    }
}

// No edit of the module changes the columns, so that the view's hold
// without laying the table out again.
std::size_t table::column_index(const std::string& key) const
{
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].key == key)
            return i;
    throw py::key_error(key);
}

std::uint64_t table::row_index(std::int64_t index, std::uint64_t count) const
{
    const auto signed_count = static_cast<std::int64_t>(count);
    if (index < 0)
        index += signed_count;
    if (index < 0 || index >= signed_count)
        throw py::index_error("row index out of range");
    return static_cast<std::uint64_t>(index);
}

utf_edit::edit_table& table::edits()
{
    if (!edits_) {
        taking_reports reports;
        edits_ = std::make_shared<utf_edit::edit_table>(utf_edit::load_table(file_->stream.get(), offset_));
    }
    return *edits_;
}

void table::edit_made(const utf_edit::refusal& why)
{
    if (!why.empty())
        throw py::value_error(why);
    stale_ = true;
}

// A value of Python as the JSON form writes one, for the packer's checks: a
// float by its shortest text, which names its double exactly.
struct scalar_of {
    std::string text;
    utf_pack::scalar value{utf_pack::scalar::kind::null};

    explicit scalar_of(const py::handle& given)
    {
        using kind = utf_pack::scalar::kind;
        if (given.is_none()) {
            value.what = kind::null;
        } else if (py::isinstance<py::bool_>(given)) {
            value.what = kind::boolean;
            value.natural = given.cast<bool>() ? 1 : 0;
        } else if (py::isinstance<py::int_>(given)) {
            // Beyond 64 bits, a number's text reaches the packer's range check.
            text = py::str(given);
            const char* end = text.data() + text.size();
            if (text[0] == '-') {
                value.what = kind::negative;
                const auto read = std::from_chars(text.data(), end, value.negative);
                if (read.ec != std::errc{} || read.ptr != end)
                    value.what = kind::real;
            } else {
                value.what = kind::natural;
                const auto read = std::from_chars(text.data(), end, value.natural);
                if (read.ec != std::errc{} || read.ptr != end)
                    value.what = kind::real;
            }
            value.text = text;
        } else if (py::isinstance<py::float_>(given)) {
            const double number = given.cast<double>();
            value.what = kind::real;
            if (std::isnan(number))
                text = std::signbit(number) ? "-nan" : "nan";
            else if (std::isinf(number))
                text = number < 0 ? "-inf" : "inf";
            else
                text = py::str(py::repr(given));
            // A text names a float that is not finite, as the JSON form writes one.
            if (!std::isfinite(number))
                value.what = kind::string;
            value.text = text;
        } else if (py::isinstance<py::str>(given)) {
            value.what = kind::string;
            text = given.cast<std::string>();
            value.text = text;
        } else if (py::isinstance<py::bytes>(given) || py::isinstance<py::bytearray>(given)) {
            value.what = kind::string;
            text = py::bytes(py::reinterpret_borrow<py::object>(given)).cast<std::string>();
            value.text = text;
        } else {
            throw py::type_error("a cell's value is an int, a float, a str or bytes, not " +
                                 std::string(py::str(given.get_type().attr("__name__"))));
        }
    }
};

std::vector<std::uint8_t> data_bytes(const py::handle& given)
{
    if (py::isinstance<data_cell>(given)) {
        const std::string held = cell_bytes(given.cast<const data_cell&>());
        return {held.begin(), held.end()};
    }
    if (py::isinstance<py::bytes>(given) || py::isinstance<py::bytearray>(given) ||
        py::isinstance<py::memoryview>(given)) {
        const py::buffer_info info = py::memoryview(py::reinterpret_borrow<py::object>(given)).cast<py::buffer>().request();
        const auto* start = static_cast<const std::uint8_t*>(info.ptr);
        return {start, start + info.size * info.itemsize};
    }
    throw py::type_error("a data cell's value is bytes-like or a rowlens.DataCell");
}

void table::set(std::int64_t row, const std::string& key, const py::object& value)
{
    const std::size_t column = column_index(key);
    set_at(row_index(row, edits().rows), column, value);
}

void table::set_at(std::uint64_t row, std::size_t column, const py::handle& value)
{
    utf_edit::edit_table& model = edits();
    if (columns_[column].code == 11 && columns_[column].storage == "per-row") {
        edit_made(utf_edit::set_data(model, row, column, data_bytes(value)));
        return;
    }
    const scalar_of given(value);
    edit_made(utf_edit::set_cell(model, row, column, given.value));
}

void table::insert_row(std::int64_t at, const py::object& values)
{
    utf_edit::edit_table& model = edits();
    const auto rows = static_cast<std::int64_t>(model.rows);
    if (at < 0)
        at += rows;
    if (at < 0 || at > rows)
        throw py::index_error("row index out of range");
    const auto index = static_cast<std::uint64_t>(at);
    // Every key is known before the row goes in.
    std::vector<std::pair<std::size_t, py::object>> cells;
    if (!values.is_none()) {
        const py::dict given = py::dict(values);
        for (const auto& [key, cell] : given)
            cells.emplace_back(column_index(py::str(key)), py::reinterpret_borrow<py::object>(cell));
    }
    edit_made(utf_edit::insert_row(model, index));
    try {
        for (const auto& [column, cell] : cells)
            set_at(index, column, cell);
    } catch (...) {
        // A refused value leaves no row behind.
        utf_edit::delete_row(model, index);
        throw;
    }
}

void table::delete_row(std::int64_t index)
{
    utf_edit::edit_table& model = edits();
    edit_made(utf_edit::delete_row(model, row_index(index, model.rows)));
}

std::string path_text(const py::object& path)
{
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return encoded;
}

void table::save(const py::object& path, bool force)
{
    const std::string file = path_text(path);
    utf_edit::edit_table& model = edits();
    taking_reports reports;
    utf_edit::write_new(model, file.c_str(), force);
}

file_position table::save_into(const py::object& path, file_position offset, bool force, bool append)
{
    const std::string file = path_text(path);
    utf_edit::edit_table& model = edits();
    utf_write_back_options options;
    options.force = force;
    options.append = append;
    taking_reports reports;
    const utf_appended_table placed = utf_edit::write_back(model, file.c_str(), offset, options);
    return placed.to == -1 ? offset : placed.to;
}

py::bytes cell_bytes(const data_cell& cell)
{
    std::string bytes(cell.size, '\0');
    {
        taking_reports reports;
        get_bytes_seek(cell.position, cell.file->stream.get(), bytes.data(), cell.size);
    }
    return py::bytes(bytes);
}

// Iteration over a table's rows, which keeps the table alive.
struct row_iterator {
    py::object owner;
    table* rows;
    std::int64_t next = 0;
};

// A table that the scan found.
struct scan_hit {
    file_position offset;
    py::object name;
    std::uint32_t rows;
    std::uint16_t columns;
    std::uint32_t size;
    file_position extent;
    int depth;
    py::object parent;
};

void collect_hit(const utf_scan_hit& hit, void* context)
{
    auto& hits = *static_cast<std::vector<scan_hit>*>(context);
    py::object name = py::none();
    if (hit.name != nullptr) {
        PyObject* decoded = PyUnicode_DecodeUTF8(hit.name, static_cast<Py_ssize_t>(std::strlen(hit.name)), nullptr);
        if (decoded != nullptr) {
            name = py::reinterpret_steal<py::object>(decoded);
        } else {
            PyErr_Clear();
            name = py::bytes(hit.name);
        }
    }
    hits.push_back({hit.offset, name, hit.table.rows, hit.table.columns, hit.table.table_size, hit.extent, hit.depth,
                    hit.depth == 0 ? py::object(py::none()) : py::object(py::int_(hit.parent))});
}

std::vector<scan_hit> scan(const py::object& what)
{
    const shared_source file = open_source(what);
    std::vector<scan_hit> hits;
    taking_reports reports;
    scan_utf(file->stream.get(), collect_hit, nullptr, &hits);
    return hits;
}

// The JSON text that a library call writes into a scratch file.
template <typename Write>
std::string written_json(Write write)
{
    const owned_file out = scratch_file();
    {
        taking_reports reports;
        write(out.get());
    }
    rewind_for_reading(out.get());
    std::string text;
    char chunk[65536];
    for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, out.get())) != 0;)
        text.append(chunk, read);
    return text;
}

// The document of --check --json of the table at offset.
std::string check_json(const py::object& what, file_position offset)
{
    if (offset < 0)
        throw py::value_error("negative offset");
    const shared_source file = open_source(what);
    utf_check_request request;
    request.json = true;
    return written_json([&](std::FILE* out) { check_utf(file->stream.get(), offset, out, request); });
}

// The document of --diff --json from the table of a to that of b.
std::string diff_json(const py::object& a, file_position offset_a, const py::object& b, file_position offset_b,
                      const std::vector<std::string>& key)
{
    if (offset_a < 0 || offset_b < 0)
        throw py::value_error("negative offset");
    const shared_source old_file = open_source(a);
    const shared_source new_file = open_source(b);
    utf_diff_options options;
    options.key = key;
    options.json = true;
    const utf_diff_side old_side{old_file->stream.get(), offset_a, old_file->name.c_str()};
    const utf_diff_side new_side{new_file->stream.get(), offset_b, new_file->name.c_str()};
    return written_json([&](std::FILE* out) { diff_utf(old_side, new_side, options, out); });
}

} // namespace

PYBIND11_MODULE(_rowlens, module)
{
    module.doc() = "The native part of rowlens; import rowlens instead.";

    // rowlens.Error, defined in Python, parses the report into its fields.
    static py::object error_type = py::module_::import("rowlens._error").attr("Error");
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown)
                std::rethrow_exception(thrown);
        } catch (const library_report& report) {
            const py::object error = error_type(report.text);
            PyErr_SetObject(error_type.ptr(), error.ptr());
        }
    });

    py::class_<column_info>(module, "Column", "A column of a table's schema.")
        .def_property_readonly("name", [](const column_info& c) { return c.name; },
                               "The name: str, bytes where it is not UTF-8, None where it lies beyond the string table.")
        .def_readonly("key", &column_info::key, "The column's key in a row: its name, or name#index where that is taken.")
        .def_readonly("type", &column_info::type, "The schema byte: storage class (high nibble), type code (low).")
        .def_readonly("storage", &column_info::storage, "'per-row', 'constant' or 'undefined'.")
        .def_readonly("code", &column_info::code, "The type code, 0 to 11.")
        .def_property_readonly("row_offset", [](const column_info& c) { return c.row_offset; },
                               "Where a per-row column's value lies in the row; None for the others.")
        .def_property_readonly("value", [](const column_info& c) { return c.value; },
                               "A constant column's value; None for the others.")
        .def("__repr__", [](const column_info& c) {
            return "<rowlens.Column " + std::string(py::repr(py::str(c.key))) + " " + c.storage + " code " +
                   std::to_string(c.code) + ">";
        });

    py::class_<data_cell>(module, "DataCell", "A data cell: offset and size in the data area, its bytes, its table.")
        .def_readonly("offset", &data_cell::offset, "From the start of the table's data area.")
        .def_readonly("size", &data_cell::size, "In bytes.")
        .def_readonly("position", &data_cell::position, "Where its bytes lie in the file.")
        .def_property_readonly("bytes", &cell_bytes, "The cell's bytes, read from the file.")
        .def_property_readonly(
            "table",
            [](const data_cell& cell) -> py::object {
                if (!cell.table_at)
                    return py::none();
                return py::cast(table(cell.file, *cell.table_at));
            },
            "The table that the cell's bytes hold, or None.")
        .def("__repr__", [](const data_cell& cell) {
            return "<rowlens.DataCell offset " + std::to_string(cell.offset) + " size " + std::to_string(cell.size) +
                   (cell.table_at ? " with a table>" : ">");
        });

    py::class_<row_iterator>(module, "RowIterator", "The rows of a table, in order.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](row_iterator& it) {
            if (it.next >= static_cast<std::int64_t>(it.rows->size()))
                throw py::stop_iteration();
            return it.rows->row(it.next++);
        });

    py::class_<table>(module, "Table", "A @UTF table of a file: its header, columns and rows.")
        .def_property_readonly("name", &table::name, "The table's name: str, bytes where not UTF-8, or None.")
        .def_property_readonly("offset", &table::offset, "Where the table's magic stands in the file.")
        .def_property_readonly("size", [](table& t) { return t.summary().table_size; },
                               "The header's table size, counted from offset + 8.")
        .def_property_readonly("schema_offset", [](table& t) { return t.summary().schema_offset; },
                               "From offset + 8, as the header's offsets count.")
        .def_property_readonly("rows_offset", [](table& t) { return t.summary().rows_offset; },
                               "From offset + 8.")
        .def_property_readonly("string_table_offset", [](table& t) { return t.summary().string_table_offset; },
                               "From offset + 8.")
        .def_property_readonly("data_offset", [](table& t) { return t.summary().data_offset; },
                               "From offset + 8.")
        .def_property_readonly("row_width", [](table& t) { return t.summary().row_width; },
                               "The bytes of one row.")
        .def_property_readonly("row_count", [](table& t) { return t.summary().rows; }, "The count of rows.")
        .def_property_readonly("columns", &table::columns, "The columns, in schema order.")
        .def("keys", [](table& t) {
            py::list keys;
            for (const column_info& c : t.columns())
                keys.append(py::str(c.key));
            return keys;
        }, "The row keys, in schema order.")
        .def("__len__", &table::size)
        .def("__iter__", [](py::object self) { return row_iterator{self, &self.cast<table&>()}; })
        .def("__getitem__", &table::row, "index"_a, "Row index (negative from the end) as a dict of keys to values.")
        .def("row", &table::row, "index"_a, "Row index (negative from the end) as a dict of keys to values.")
        .def_property_readonly("edited", &table::edited, "Whether an edit was made since the table was opened.")
        .def("set", &table::set, "row"_a, "key"_a, "value"_a,
             "Set the cell of row (negative from the end) at key to value: an int, float, str or bytes (a text\n"
             "that is not UTF-8) checked against the column's type as --pack checks table.json; bytes or a\n"
             "DataCell for a data cell. A per-row column's only; a refused value raises ValueError.")
        .def("insert_row", &table::insert_row, "at"_a, "values"_a = py::none(),
             "Insert a row at index at (up to len(t)): zero numbers, empty texts and data cells, set then\n"
             "from the mapping of keys to values; a refused value raises ValueError and inserts nothing.")
        .def("delete_row", &table::delete_row, "index"_a, "Delete the row at index (negative from the end).")
        .def("save", &table::save, "path"_a, py::kw_only(), "force"_a = false,
             "Write the table as a new file at path, laid out as --pack lays it out; an existing file is\n"
             "replaced only with force. A refusal raises rowlens.Error.")
        .def("save_into", &table::save_into, "path"_a, "offset"_a, py::kw_only(), "force"_a = false,
             "append"_a = false,
             "Write the table back into the file at path in place of the table at offset, as --pack DIR\n"
             "FILE OFFSET does: every other byte kept; refused (rowlens.Error) where the table there is not\n"
             "the one opened, unless force, or where it no longer fits, unless append puts it at the end.\n"
             "Returns where the table went.")
        .def("column", &table::column, "key"_a,
             "The column's values in row order: a NumPy array of the column's type where numpy is importable\n"
             "(object for texts, data cells and undefined columns), a list otherwise.")
        .def("__repr__", [](table& t) {
            return "<rowlens.Table " + std::string(py::repr(t.name())) + " at " + std::to_string(t.offset()) + " of " +
                   std::string(py::repr(py::str(t.file_name()))) + ", " + std::to_string(t.size()) + " rows>";
        });

    py::class_<scan_hit>(module, "ScanHit", "A table that rowlens.scan found.")
        .def_readonly("offset", &scan_hit::offset, "Where its magic stands in the file.")
        .def_property_readonly("name", [](const scan_hit& h) { return h.name; }, "Its name: str, bytes or None.")
        .def_readonly("rows", &scan_hit::rows)
        .def_readonly("columns", &scan_hit::columns)
        .def_readonly("size", &scan_hit::size, "The header's table size.")
        .def_readonly("extent", &scan_hit::extent, "The bytes that it spans: its size and the 8 before it.")
        .def_readonly("depth", &scan_hit::depth, "0, or how deep it lies in data cells of a table found before it.")
        .def_property_readonly("parent", [](const scan_hit& h) { return h.parent; },
                               "The offset of the table holding it in a data cell; None at depth 0.")
        .def("__repr__", [](const scan_hit& h) {
            return "<rowlens.ScanHit " + std::string(py::repr(h.name)) + " at " + std::to_string(h.offset) +
                   " depth " + std::to_string(h.depth) + ">";
        });

    module.def(
        "open", [](const py::object& what, file_position offset) { return table(open_source(what), offset); },
        "file"_a, "offset"_a = 0);
    module.def("scan", &scan, "file"_a);
    module.def("_check_json", &check_json, "file"_a, "offset"_a = 0);
    module.def("_diff_json", &diff_json, "a"_a, "offset_a"_a, "b"_a, "offset_b"_a, "key"_a);
    module.attr("version") = ROWLENS_VERSION_TEXT;
    // The classes are rowlens's, as help() and repr() name them.
    for (const char* name : {"Column", "DataCell", "RowIterator", "Table", "ScanHit"})
        module.attr(name).attr("__module__") = "rowlens";
}
