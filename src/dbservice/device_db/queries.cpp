// The statements of the device-database file reader. Each is assembled from
// fixed fragments and integers; every value from a query is bound.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "dbservice/device_db/reader.h"
#include "dbservice/dto/json.h"
#include "utils/utf8.h"

namespace dbservice::device_db {
namespace {

using sqlite::Param;
using sqlite::Row;

// Marks a query that ran without error but matched no row. Failures of the query itself are passed
// on as they came, so the error type separates an absent product from a failed read.
errors::Err NotFound(const std::string& text) {
  return errors::NewType(errors::ErrorType::NotFound, errors::ErrorSource::File, text);
}

// Text for error messages only; an absent version means the caller asked for no particular one.
std::string FwText(const std::optional<dto::FirmwareVersion>& fw) { return fw ? fw->String() : "<nil>"; }

// The order is fixed by the condition in WhereSubject: first the product, then the firmware. Both
// are row ids of the database file, not the device id a user knows.
std::vector<Param> Subject(const DeviceInternal& d) { return {int64_t{d.ProductID}, int64_t{d.FwID}}; }

// Runs the open step, then the body with the pool.
template <class T, class Fn>
Result<T> WithDB(deviceDB& reader, Fn body) {
  // The pool pointer may be used only after the error check. When opening fails the body does not
  // run, and the caller gets an empty T together with the open error.
  auto [pool, err] = reader.DB();
  if (err) return {T{}, err};
  return body(*pool);
}

const char* VisibilityName(int32_t v) {
  switch (v) {
    case 0: return "always";
    case 1: return "advanced";
    case 2: return "hardware_modification";
    // A number outside 0 to 2 gives an empty text rather than an error, so one unknown level does
    // not fail the whole settings table.
    default: return "";
  }
}

// Command trees deeper than this are refused (a well-formed file nests a few levels).
constexpr int kMaxTreeDepth = 64;

// A command as read from its row, before the tree exists. An empty parentID marks a top-level
// command, and enumType is kept so that the names of its values can be filled in by a second
// query. The node gets its children last, in GetCommandTree.
struct commandNodeWithID {
  int32_t id = 0;
  std::optional<int64_t> parentID;
  std::optional<int64_t> enumType;
  dto::CommandNode node;
};

// The guidance keys of the database file in their canonical case; keys in
// the file match them regardless of case.
void CanonicalKeys(nlohmann::json& obj, std::initializer_list<const char*> keys) {
  // Handles the keys of this one object and does not descend, so unmarshalFWJson calls it again
  // for each nested level. Anything but an object is left as it is.
  if (!obj.is_object()) return;
  nlohmann::json out = nlohmann::json::object();
  auto lower = [](std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which bytes above 127 become where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (auto& [k, v] : obj.items()) {
    // A key that matches nothing in the list keeps its own spelling and is copied through. With
    // "GuidanceData" in the list, "guidancedata" is renamed while "Other" stays "Other".
    std::string name = k;
    for (const char* key : keys) {
      if (lower(k) == lower(key)) {
        name = key;
        break;
      }
    }
    // An exact key wins over one that only matches without case.
    if (name != k && obj.contains(name)) continue;
    // Moving a value out leaves its key in obj, so the contains test above still finds an exact
    // key that was handled earlier. If two keys differ from the canonical one only in case and no
    // exact key exists, the later one in iteration order overwrites the earlier.
    out[name] = std::move(v);
  }
  // The object is replaced only after the loop, since the loop iterates over obj and looks keys up
  // in it.
  obj = std::move(out);
}

// Decodes the guidance text stored with a servo tuning. The keys are first brought to their
// canonical case level by level, from the outer object to each guidance entry to each of its
// parameters, and then the whole value is converted. Errors from parsing and conversion are
// rebuilt with File as their source, because the text comes from the database file.
errors::Err unmarshalFWJson(const std::string& text, dto::ServoTuningSimpleGuidanceEncoded& out) {
  nlohmann::json j;
  if (auto err = dto::json_detail::ParseJson(text, j)) return errors::New(errors::ErrorSource::File, err->Text());
  // Has to run before the lookups below, which compare keys exactly; a differently cased
  // "guidancedata" would otherwise be skipped along with everything nested in it.
  CanonicalKeys(j, {"GuidanceData"});
  // The shape checks only decide whether there is something to rename. A value of another shape is
  // passed on unchanged, and FromJsonValue decides what becomes of it.
  if (j.is_object() && j.contains("GuidanceData") && j["GuidanceData"].is_array()) {
    for (auto& g : j["GuidanceData"]) {
      CanonicalKeys(g, {"Algorithm", "UserParameters", "Version"});
      if (g.is_object() && g.contains("UserParameters") && g["UserParameters"].is_array())
        for (auto& p : g["UserParameters"])
          CanonicalKeys(p, {"DataType", "MaxValueLabel", "MinValueLabel", "ParameterName", "Values", "DefaultValue"});
    }
  }
  // Runs last, when the keys at all three levels have their canonical spelling.
  if (auto err = dto::FromJsonValue(j, out, dto::KeySet::File)) return errors::New(errors::ErrorSource::File, err->Text());
  return nullptr;
}


// From a row to the ASCII settings (AS_) and their values (ASV) for it.
constexpr const char* kAsciiSettingValues =
    "JOIN SwWeb_AsciiSettingValueGroups ASVG ON ASVG.Id = PA.AsciiSettingValueGroupId "
    "JOIN SwWeb_AsciiSettingValueSubgroups ASVSG ON ASVSG.Id = ASVG.MemberId "
    "JOIN SwWeb_AsciiSettingValues ASV ON ASV.Id = ASVSG.MemberId "
    "JOIN SwWeb_AsciiSettings AS_ ON AS_.Id = ASV.AsciiSettingId";

// A statement over the attribute rows (PA) of products. The joins that lead
// from them to the product, its version, its modification and its parent
// are spelled here once; a statement names the ones it needs, in the order
// it needs them, and its conditions bring their bound values along.
class ProductStatement {
 public:
  // The select list may name aliases such as P or V that are joined later; the statement is valid
  // only once the matching join methods have been called.
  explicit ProductStatement(std::string select) : sql_(std::move(select) + " FROM SwWeb_ProductAttributes PA") {}

  // P: the product the row describes.
  ProductStatement& Products() { return Join("JOIN SwWeb_Products P ON P.Id = PA.ProductId"); }
  // VG: the version group of the row.
  ProductStatement& VersionGroups() { return Join("JOIN SwWeb_VersionGroups VG ON VG.Id = PA.VersionGroupId"); }
  // V: the firmware versions of the group (joins VG first).
  ProductStatement& Versions() {
    // Brings in the alias VG itself, so a statement that calls Versions() must not call
    // VersionGroups() as well, or VG would be joined twice.
    VersionGroups();
    return Join("JOIN SwWeb_Versions V ON V.Id = VG.MemberId");
  }
  // PG and PP: the group of devices a peripheral's row belongs under, and
  // the product of that device.
  ProductStatement& ParentGroup() { return Join("JOIN SwWeb_ProductGroups PG ON PG.Id = PA.ParentProductGroupId"); }
  ProductStatement& ParentProducts() {
    // As with Versions(), the alias PG comes along, so ParentGroup() must not be called on the
    // same statement.
    ParentGroup();
    return Join("JOIN SwWeb_Products PP ON PP.Id = PG.MemberId");
  }
  // PG for a peripheral, keeping its rows under its parent; nothing for a device.
  ProductStatement& UnderParent(int32_t parentProductID) {
    // Either part can be empty and is then left out. The filter goes to filters_ rather than
    // where_, which lets this be called among the joins, before any Where(); Text() puts it behind
    // the conditions. It must contain no ?, because Params() has no values for it.
    auto [join, filter] = getParentJoinAndFilter(parentProductID);
    if (!join.empty()) Join(join);
    if (!filter.empty()) filters_ += " " + filter;
    return *this;
  }
  // M: the modification the row applies to, restricted to the device's.
  ProductStatement& Modification(Modified mod) {
    Join("JOIN SwWeb_Modifications M ON M.Mask = PA.ModificationMask");
    // Kept in filters_ for the same reason as the parent filter: the join is added now, while the
    // restriction on M has to follow the WHERE clause.
    filters_ += " " + getModRestrict("M", mod);
    return *this;
  }
  ProductStatement& Join(const std::string& clause) {
    sql_ += " " + clause;
    return *this;
  }

  // The conditions, with a ? for each value.
  ProductStatement& Where(const std::string& condition, std::vector<Param> values = {}) {
    // The first condition opens the clause and later ones extend it: Where("a") and Where("b")
    // give " WHERE a AND b". A condition containing OR needs its own parentheses, as none are
    // added here.
    where_ += where_.empty() ? " WHERE " + condition : " AND " + condition;
    // Values are appended in call order, which is also the order of their ? marks in where_. Each
    // call has to supply as many values as its condition has marks.
    params_.insert(params_.end(), values.begin(), values.end());
    return *this;
  }
  // The rows of one product and firmware.
  ProductStatement& WhereSubject(const DeviceInternal& d) {
    // Needs the alias VG, so VersionGroups() or Versions() must be part of the statement.
    return Where("PA.ProductId = ? AND VG.MemberId = ?", Subject(d));
  }
  // The firmware filter of the versions V, ahead of the other conditions' fragments.
  ProductStatement& VersionFilter(const std::optional<dto::FirmwareVersion>& fw) {
    // Appends the fragment as it is, without adding WHERE or AND. At least one Where() has to come
    // first; otherwise where_ would no longer be empty and the next Where() would begin with AND
    // in a statement that has no WHERE.
    where_ += getFirmwareVersionFilter(fw, "V");
    return *this;
  }
  // ORDER BY, LIMIT and the like, with their values.
  ProductStatement& Tail(const std::string& clause, std::vector<Param> values = {}) {
    // The values go to a list of their own, so a Tail() called before a Where() still has its
    // values bound last.
    tail_ += " " + clause;
    tailParams_.insert(tailParams_.end(), values.begin(), values.end());
    return *this;
  }

  // Without the closing ";", to be part of a larger statement.
  std::string Text() const { return sql_ + where_ + filters_ + tail_; }
  std::string Sql() const { return Text() + ";"; }
  std::vector<Param> Params() const {
    // SQLite numbers plain ? marks from left to right, so the values must follow the order of the
    // text: conditions first, then the tail. A name search with a limit of 10 binds the name to
    // the LIKE mark and 10 to the LIMIT mark.
    std::vector<Param> all = params_;
    all.insert(all.end(), tailParams_.begin(), tailParams_.end());
    return all;
  }

 private:
  // The statement is collected in four pieces that Text() puts together as joins, conditions,
  // fragments and tail. This is why the builder calls need not follow the order of SQL clauses.
  std::string sql_;
  std::string where_;
  std::string filters_;  // the fragments of the parent and modification joins
  std::string tail_;
  std::vector<Param> params_, tailParams_;
};

}  // namespace

// ---- products ----------------------------------------------------------------

Result<DeviceInternal> deviceDB::GetProduct(int32_t deviceID, const std::optional<dto::FirmwareVersion>& fw) {
  // Resolves a device id, with or without a firmware version, to the row ids the other queries
  // work with. Devices and peripherals share the DevPeriId column, so the condition on an empty
  // parent group keeps a peripheral with the same number from being returned.
  return WithDB<DeviceInternal>(*this, [&](sqlite::Pool& db) -> Result<DeviceInternal> {
    ProductStatement st("SELECT P.Name, P.DevPeriId, V.Major, V.Minor, COALESCE(V.Build, 0), P.Id, V.Id");
    st.Products()
        .Versions()
        .Where("P.DevPeriId=? AND PA.ParentProductGroupId IS NULL", {int64_t{deviceID}})
        .VersionFilter(fw)
        .Tail(getFirmwareOrderByClause(fw, "V") + " LIMIT 1");
    DeviceInternal d;
    // A result without rows is not an error for Query, so the flag is what tells "no match" from a
    // DeviceInternal left at its defaults.
    bool found = false;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      d.Name = r.Str(0);
      d.DeviceID = r.Int32(1);
      dto::FirmwareVersion v;
      v.Major = r.Int32(2);
      v.Minor = r.Int32(3);
      v.Build = r.Int32(4);
      d.Fw = v;
      // ProductID and FwID are row ids of the file and are what Subject() binds later; DeviceID
      // and Fw are the values a user knows and serve for messages here.
      d.ProductID = r.Int32(5);
      d.FwID = r.Int32(6);
      found = true;
      return false;
    });
    if (err) return {DeviceInternal{}, err};
    if (!found)
      return {DeviceInternal{}, NotFound("Cannot find product with device ID " + std::to_string(deviceID) +
                                         " and firmware version " + FwText(fw))};
    return {d, nullptr};
  });
}

Result<DeviceInternal> deviceDB::GetPeripheralProduct(int32_t peripheralID, const DeviceInternal& parent) {
  return WithDB<DeviceInternal>(*this, [&](sqlite::Pool& db) -> Result<DeviceInternal> {
    // P is the peripheral and PG ties it to its parent. The parent must already be resolved, since
    // its ProductID and FwID are bound as row ids; a peripheral is found only if it has a row for
    // that parent under that firmware.
    ProductStatement st("SELECT P.Name, P.DevPeriId, P.Id");
    st.Products()
        .ParentGroup()
        .VersionGroups()
        .Where("P.DevPeriId=? AND PG.MemberId=? AND VG.MemberId=?",
               {int64_t{peripheralID}, int64_t{parent.ProductID}, int64_t{parent.FwID}})
        .Tail("LIMIT 1");
    DeviceInternal d;
    bool found = false;
    auto err = sqlite::Query(db, st.Sql(), st.Params(),
                             [&](Row& r) {
                               d.Name = r.Str(0);
                               d.DeviceID = r.Int32(1);
                               d.ProductID = r.Int32(2);
                               found = true;
                               return false;
                             });
    if (err) return {DeviceInternal{}, err};
    if (!found)
      return {DeviceInternal{},
              NotFound("Cannot find product with peripheral ID " + std::to_string(peripheralID) +
                       ", parent device ID " + std::to_string(parent.DeviceID) + " and fw version " +
                       FwText(parent.Fw))};
    // The firmware is the parent's, and so is the version row id. ParentProductID is what later
    // makes UnderParent() narrow the peripheral's rows to this parent, so a peripheral listed
    // under several devices does not mix their data.
    d.ParentProductID = parent.ProductID;
    d.FwID = parent.FwID;
    return {d, nullptr};
  });
}

Result<int32_t> deviceDB::GetSaveRestoreVersion(const DeviceInternal& d) {
  return WithDB<int32_t>(*this, [&](sqlite::Pool& db) -> Result<int32_t> {
    int32_t version = 0;
    bool found = false;
    // The version row alone decides the result; the device id and firmware text of d are used only
    // in the error message.
    auto err = sqlite::Query(db, "SELECT NVSchemaVersion FROM SwWeb_Versions WHERE Id=?;", {int64_t{d.FwID}},
                             [&](Row& r) {
                               version = r.Int32(0);
                               found = true;
                               return false;
                             });
    if (err) return {0, err};
    if (!found)
      return {0, NotFound("Cannot find product with device ID " + std::to_string(d.DeviceID) +
                          " and fw version " + FwText(d.Fw))};
    return {version, nullptr};
  });
}

// Finds the firmware row for a device id. It takes the pool rather than the reader because its
// callers already run inside WithDB. Only DeviceID and FW of the query are read, so a peripheral
// id in it has no effect on the version chosen.
Result<firmwareVersionData> getVersionDataFromProductInfo(sqlite::Pool& db, const api::ProductInfo& q) {
  ProductStatement st("SELECT V.Id, V.Major, V.Minor, Coalesce(V.Build, 0)");
  st.Products()
      .Versions()
      .Where("P.DevPeriId=?", {int64_t{q.DeviceID}})
      .VersionFilter(q.FW)
      .Tail(getFirmwareOrderByClause(q.FW, "V") + " LIMIT 1");
  firmwareVersionData out;
  bool found = false;
  auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
    out.FwID = r.Int32(0);
    out.Fw.Major = r.Int32(1);
    out.Fw.Minor = r.Int32(2);
    out.Fw.Build = r.Int32(3);
    found = true;
    return false;
  });
  if (err) return {firmwareVersionData{}, err};
  if (!found) {
    // The two messages separate a requested version that does not exist from a device id for which
    // no version was found at all.
    if (q.FW)
      return {firmwareVersionData{}, NotFound("Product with device ID " + std::to_string(q.DeviceID) +
                                              " and fw version " + q.FW->String() + " does not exist")};
    return {firmwareVersionData{},
            NotFound("Cannot find valid firmware version for device ID " + std::to_string(q.DeviceID))};
  }
  return {out, nullptr};
}

Result<std::vector<dto::SupportedPeripheral>> deviceDB::GetSupportedPeripherals(const api::ProductInfo& q) {
  using List = std::vector<dto::SupportedPeripheral>;
  return WithDB<List>(*this, [&](sqlite::Pool& db) -> Result<List> {
    // The version is resolved first, so an unknown device or firmware gets its own error, and the
    // empty list further down can be reported as a lack of peripheral support.
    auto [version, verr] = getVersionDataFromProductInfo(db, q);
    if (verr) return {List{}, verr};
    // P is the peripheral here and PP the device it belongs under. DISTINCT is needed because a
    // peripheral can have more than one attribute row for the same device and firmware.
    ProductStatement st("SELECT DISTINCT P.DevPeriId, P.Name");
    st.Products().VersionGroups().ParentProducts().Where("PP.DevPeriId=? AND VG.MemberId=?",
                                                          {int64_t{q.DeviceID}, int64_t{version.FwID}});
    List out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::SupportedPeripheral p;
      p.PeripheralID = r.Int32(0);
      p.Name = r.Str(1);
      out.push_back(std::move(p));
      return true;
    });
    if (err) return {List{}, err};
    if (out.empty())
      return {List{}, NotFound("Product with device ID " + std::to_string(q.DeviceID) + " and fw version " +
                               version.Fw.String() + " does not support peripherals")};
    return {out, nullptr};
  });
}

Result<dto::FoundProducts> deviceDB::SearchProduct(const api::ProductSearchQuery& q) {
  return WithDB<dto::FoundProducts>(*this, [&](sqlite::Pool& db) -> Result<dto::FoundProducts> {
    // An id takes precedence: when one is given, the name and the limit of the query are not used.
    const bool byID = !q.DevPeriID.empty();
    // Joining the versions yields a row per version of a product. The name search collapses these
    // with DISTINCT, so a product with three matching versions takes one place of the limit
    // instead of three; the id search keeps a single row anyway.
    ProductStatement st(byID ? "SELECT P.Name, P.DevPeriId, PA.ParentProductGroupId IS NULL AS isDevice"
                             : "SELECT DISTINCT P.Name, P.DevPeriId, PA.ParentProductGroupId IS NULL AS isDevice");
    st.Products().Versions();
    if (byID) st.Where("P.DevPeriId=?", {q.DevPeriID});
    else st.Where("P.Name LIKE ? AND P.DevPeriId != 0", {q.Name});
    // Placed after the first Where(), which opens the WHERE clause, while the search type below is
    // added with AND. Any other search type leaves devices and peripherals in the result together.
    st.VersionFilter(q.FW);
    if (q.ProductSearchType == api::kProductSearchDevices) st.Where("PA.ParentProductGroupId IS NULL");
    else if (q.ProductSearchType == api::kProductSearchPeripherals) st.Where("PA.ParentProductGroupId IS NOT NULL");
    if (byID) st.Tail(getFirmwareOrderByClause(q.FW, "V") + " LIMIT 1");
    else st.Tail("ORDER BY P.Name LIMIT ?", {int64_t{q.Limit}});
    dto::FoundProducts out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::FoundProduct p;
      p.Name = r.Str(0);
      const int32_t id = r.Int32(1);
      // The third column is true for a row without a parent group, and so decides which of the two
      // id fields is filled. The other one stays unset.
      if (r.Bool(2)) p.DeviceID = id;
      else p.PeripheralID = id;
      out.Products.push_back(std::move(p));
      return true;
    });
    if (err) return {dto::FoundProducts{}, err};
    // No match gives an empty list and no error, unlike GetProduct and GetSupportedPeripherals.
    return {out, nullptr};
  });
}

// ---- command tree -------------------------------------------------------------

Result<dto::CommandNode> deviceDB::GetCommandTree(const DeviceInternal& d) {
  return WithDB<dto::CommandNode>(*this, [&](sqlite::Pool& db) -> Result<dto::CommandNode> {
    // The commands of the device, then their ancestors.
    ProductStatement leaves("SELECT AC1.Id, AC1.ParentId");
    leaves.Join("JOIN SwWeb_AsciiCommandGroups ACG ON ACG.Id = PA.AsciiCommandGroupId")
        .Join("JOIN SwWeb_AsciiCommandSubgroups ACSG ON ACSG.Id = ACG.MemberId")
        .Join("JOIN SwWeb_AsciiCommands AC1 ON AC1.Id = ACSG.MemberId")
        .VersionGroups()
        .UnderParent(d.ParentProductID)
        .Modification(d.Mod)
        .WhereSubject(d);
    // The leaf query has to be embedded without its semicolon, which is why Text() is used. The
    // second half adds the parent of every command found so far until nothing new appears. UNION
    // drops repeated rows, so a shared ancestor is listed once and a loop among parent ids cannot
    // keep the recursion going.
    const std::string sql =
        "WITH parents AS (" + leaves.Text() +
        " UNION "
        "SELECT AC2.Id, AC2.ParentId "
        "FROM SwWeb_AsciiCommands AC2, parents "
        "WHERE AC2.Id = parents.ParentId"
        ") "
        "SELECT AC.Id, AC.ParentId, AC.Name, AC.TypeId IS NOT NULL as IsParam, AC.HasCallback as IsCommand, "
        "COALESCE(AC.ContextualDimensionId, 0) as CtxDimensionId, COALESCE(T.Name, ''), "
        "COALESCE(AC.Arity, -1) as Arity, AC.EnumTypeId "
        "FROM parents "
        "JOIN SwWeb_AsciiCommands AC ON AC.Id = parents.Id "
        "LEFT JOIN SwWeb_Types T ON T.Id = AC.TypeId "
        "ORDER BY AC.Name;";
    std::map<int32_t, commandNodeWithID> nodes;
    std::set<int64_t> enumTypes;
    // The outer text adds no ? marks, so the parameters of the leaf query are the complete list.
    auto err = sqlite::Query(db, sql, leaves.Params(), [&](Row& r) {
      commandNodeWithID n;
      n.id = r.Int32(0);
      n.parentID = r.OptInt64(1);
      n.node.Command = r.Str(2);
      n.node.IsParam = r.Bool(3);
      n.node.IsCommand = r.Bool(4);
      n.node.ContextualDimensionID = r.Int32(5);
      n.node.ParamType = r.Str(6);
      n.node.ParamArity = r.Int32(7);
      n.enumType = r.OptInt64(8);
      // Checked before the fields are used, so that a row that could not be read does not enter
      // the map with default values.
      if (!r.Failure().empty()) return false;
      // The parent id is read as 64 bits to allow for NULL, but command ids are 32 bits wide. A
      // parent outside that range could match no node and would make the command vanish from the
      // tree without notice, so it is treated as a failure.
      if (n.parentID && (*n.parentID < INT32_MIN || *n.parentID > INT32_MAX)) {
        (void)r.Int32(1);  // reports the out-of-range parent id
        return false;
      }
      // The query turns a missing arity into -1. That value is kept for parameters only, and
      // commands without a parameter type get 0.
      if (!n.node.IsParam) n.node.ParamArity = 0;
      if (n.enumType) enumTypes.insert(*n.enumType);
      nodes[n.id] = std::move(n);
      return true;
    });
    if (err) return {dto::CommandNode{}, err};

    if (!enumTypes.empty()) {
      // The list is built from integers, for example "3,7" for the types 3 and 7. The test for an
      // empty set above matters because an empty list would do a pointless query.
      std::string ids;
      for (int64_t id : enumTypes) {
        if (!ids.empty()) ids += ",";
        ids += std::to_string(id);
      }
      std::map<int64_t, std::vector<std::string>> values;
      auto eerr = sqlite::Query(db, "SELECT EnumTypeId, Name FROM SwWeb_EnumMembers WHERE EnumTypeId IN (" + ids + ");",
                                {}, [&](Row& r) {
                                  const int64_t type = r.Int64(0);
                                  std::string name = r.Str(1);
                                  if (r.Failure().empty()) values[type].push_back(std::move(name));
                                  return true;
                                });
      if (eerr) return {dto::CommandNode{}, eerr};
      // Several commands can share an enum type, so the names are copied, not moved. A type
      // without members gives an empty list.
      for (auto& [id, n] : nodes)
        if (n.enumType) n.node.Values = values[*n.enumType];
    }

    // Children in the order of their ids; nodes whose parent is missing from
    // the file are left out.
    std::map<std::optional<int64_t>, std::vector<int32_t>> children;
    // The map is walked in ascending id, so each child list is sorted by id whatever order the
    // rows arrived in. Top-level commands are collected under the empty key, where the tree
    // starts.
    for (auto& [id, n] : nodes) children[n.parentID].push_back(id);
    bool tooDeep = false;
    std::function<void(dto::CommandNode&, std::optional<int64_t>, int)> attach =
        [&](dto::CommandNode& parent, std::optional<int64_t> parentID, int depth) {
          auto it = children.find(parentID);
          if (it == children.end()) return;
          // The top-level commands are attached at depth 0, so depth 64 attaches the 65th level. A
          // 66th level sets the flag. Nodes without children have already returned above and do
          // not count.
          if (depth > kMaxTreeDepth) {
            tooDeep = true;
            return;
          }
          for (int32_t childID : it->second) {
            // Each command has one parent id and so stands in one child list, which makes it fine
            // to move the node out of the map. The subtree is completed before the child is moved
            // into its parent.
            dto::CommandNode child = std::move(nodes[childID].node);
            attach(child, int64_t{childID}, depth + 1);
            parent.Nodes.push_back(std::move(child));
          }
        };
    dto::CommandNode root;
    // Starting from the empty parent reaches only commands with an unbroken chain to the top.
    // Commands whose parents form a loop are not reached, so they cannot cause endless recursion.
    attach(root, std::nullopt, 0);
    if (tooDeep)
      return {dto::CommandNode{}, errors::New(errors::ErrorSource::File, "The command tree is nested too deeply")};
    return {root, nullptr};
  });
}

// ---- settings, conversions, capabilities ---------------------------------------

Result<dto::SettingsTable> deviceDB::GetSettingsTable(const DeviceInternal& d) {
  return WithDB<dto::SettingsTable>(*this, [&](sqlite::Pool& db) -> Result<dto::SettingsTable> {
    // The order of the columns is tied to the indexes 0 to 8 read in the callback; a column added
    // in the middle shifts all that follow.
    ProductStatement st(
        "SELECT SC.Name, COALESCE(AS_.ContextualDimensionId, 0), T.Name, COALESCE(T.DecimalPlaces, 0), "
        "AS_.ReadLevel, COALESCE(AS_.WriteLevel, 0), AS_.Visibility, ASV.DefaultValue, SC.IsRealTimeSafe");
    st.VersionGroups()
        .UnderParent(d.ParentProductID)
        .Join(kAsciiSettingValues)
        .Join("JOIN SwWeb_SettingsCommon SC ON SC.Id = AS_.SettingId")
        .Join("JOIN SwWeb_Types T ON T.Id = SC.TypeId")
        .Modification(d.Mod)
        .WhereSubject(d);
    dto::SettingsTable out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::SettingsTableRow row;
      row.Name = r.Str(0);
      row.ContextualDimensionID = r.Int32(1);
      row.ParamType = r.Str(2);
      row.DecimalPlaces = r.Int32(3);
      row.ReadAccessLevel = r.Int32(4);
      row.WriteAccessLevel = r.Int32(5);
      row.Visibility = VisibilityName(r.Int32(6));
      // Rows without a default value are not filtered out here, so such a setting still appears in
      // the table. GetDefaultSettings leaves them out instead.
      row.DefaultValue = r.Any(7);
      row.Realtime = r.Bool(8);
      out.Rows.push_back(std::move(row));
      return true;
    });
    if (err) return {dto::SettingsTable{}, err};
    return {out, nullptr};
  });
}

Result<dto::AnyValueMap> deviceDB::GetDefaultSettings(const DeviceInternal& d) {
  return WithDB<dto::AnyValueMap>(*this, [&](sqlite::Pool& db) -> Result<dto::AnyValueMap> {
    ProductStatement st("SELECT S.Name, ASV.DefaultValue");
    st.VersionGroups()
        .UnderParent(d.ParentProductID)
        .Join(kAsciiSettingValues)
        .Join("JOIN SwWeb_SettingsCommon S ON S.Id = AS_.SettingId")
        .WhereSubject(d)
        .Where("ASV.DefaultValue IS NOT NULL AND S.Name IS NOT NULL");
    dto::AnyValueMap out;
    // The callback can only answer whether to go on, so this error is carried out in a variable
    // and returned after the query.
    errors::Err nullValue;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      std::string name = r.Str(0);
      auto value = r.Any(1);
      // Comes before the test of the value, so that a failed read is not described as a default
      // value that could not be parsed.
      if (!r.Failure().empty()) return false;
      if (!value) {
        nullValue = errors::New(errors::ErrorSource::File, "Failed to parse default value for setting: " + utils::PeerText(name));
        return false;
      }
      // The map holds one value per name; if a name occurs in several rows, the last one read
      // stays.
      out[name] = *value;
      return true;
    });
    if (err) return {dto::AnyValueMap{}, err};
    if (nullValue) return {dto::AnyValueMap{}, nullValue};
    return {out, nullptr};
  });
}

Result<dto::ConversionTable> deviceDB::GetConversionTable(const DeviceInternal& d) {
  return WithDB<dto::ConversionTable>(*this, [&](sqlite::Pool& db) -> Result<dto::ConversionTable> {
    // The scale is stored per pairing of contextual dimension and unit function, so one dimension
    // can fill several rows. DISTINCT removes only rows that agree in all five columns.
    ProductStatement st("SELECT DISTINCT CD.StableId, CD.Name, D.Name, UF.Name, FS.Scale");
    st.VersionGroups()
        .UnderParent(d.ParentProductID)
        .Join("JOIN SwWeb_ContextualDimensionFunctionScaleGroups FSG "
              "ON FSG.Id = PA.ContextualDimensionFunctionScaleGroupId")
        .Join("JOIN SwWeb_ContextualDimensionFunctionScales FS ON FS.Id = FSG.MemberId")
        .Join("JOIN SwWeb_ContextualDimensions CD ON CD.Id = FS.ContextualDimensionId")
        .Join("JOIN SwWeb_Dimensions D ON D.Id = CD.DimensionId")
        .Join("JOIN SwWeb_UnitFunctions UF ON UF.Id = FS.UnitFunctionId")
        .WhereSubject(d);
    dto::ConversionTable out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::ConversionTableRow row;
      row.ContextualDimensionID = r.Int32(0);
      row.ContextualDimensionName = r.Str(1);
      row.DimensionName = r.Str(2);
      row.FunctionName = r.Str(3);
      // A NULL scale is kept as absent rather than read as 0, which would be a different factor.
      row.Scale = r.OptDouble(4);
      out.Rows.push_back(std::move(row));
      return true;
    });
    if (err) return {dto::ConversionTable{}, err};
    return {out, nullptr};
  });
}

Result<std::vector<std::string>> deviceDB::GetCapabilities(const DeviceInternal& d) {
  using List = std::vector<std::string>;
  return WithDB<List>(*this, [&](sqlite::Pool& db) -> Result<List> {
    // The order of capabilities is left to SQLite, since no ORDER BY is given, and a product
    // without any yields an empty list, not an error.
    ProductStatement st("SELECT C.Name");
    st.UnderParent(d.ParentProductID)
        .VersionGroups()
        .Join("JOIN SwWeb_CapabilityGroups CG ON CG.Id = PA.CapabilityGroupId")
        .Join("JOIN SwWeb_Capabilities C ON C.Id = CG.MemberId")
        .Modification(d.Mod)
        .WhereSubject(d);
    List out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      out.push_back(r.Str(0));
      return true;
    });
    if (err) return {List{}, err};
    return {out, nullptr};
  });
}

// ---- binary tables ----------------------------------------------------------------

Result<dto::BinarySettingsTable> deviceDB::GetBinarySettingsTable(const DeviceInternal& d) {
  return WithDB<dto::BinarySettingsTable>(*this, [&](sqlite::Pool& db) -> Result<dto::BinarySettingsTable> {
    // A missing command number is returned as 0, so the caller cannot tell it from a stored 0.
    // ReturnCommand ends up in GetCommand.
    ProductStatement st(
        "SELECT S.Name, COALESCE(S.ContextualDimensionId, 0), COALESCE(S.ReturnCommand, 0), "
        "COALESCE(S.SetCommand, 0)");
    st.Join("JOIN SwWeb_BinarySettingValueGroups SVG ON PA.BinarySettingValueGroupId = SVG.Id")
        .Join("JOIN SwWeb_BinarySettingValueSubgroups SVSG ON SVSG.Id = SVG.MemberId")
        .Join("JOIN SwWeb_BinarySettingValues SV ON SV.Id = SVSG.MemberId")
        .Join("JOIN SwWeb_BinarySettings S ON S.Id = SV.BinarySettingId")
        .VersionGroups()
        .UnderParent(d.ParentProductID)
        .WhereSubject(d);
    dto::BinarySettingsTable out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::BinarySettingsTableRow row;
      row.Name = r.Str(0);
      row.ContextualDimensionID = r.Int32(1);
      row.GetCommand = r.Int32(2);
      row.SetCommand = r.Int32(3);
      out.Rows.push_back(std::move(row));
      return true;
    });
    if (err) return {dto::BinarySettingsTable{}, err};
    return {out, nullptr};
  });
}

Result<dto::BinaryCommandsTable> deviceDB::GetBinaryCommandsTable(const DeviceInternal& d) {
  return WithDB<dto::BinaryCommandsTable>(*this, [&](sqlite::Pool& db) -> Result<dto::BinaryCommandsTable> {
    // The two dimension ids are separate, one for the parameter and one for the reply, and each
    // becomes 0 when the file has none.
    ProductStatement st(
        "SELECT BC.Command, BC.Name, BC.Parameter, COALESCE(BC.ParameterContextualDimensionId, 0), "
        "COALESCE(BC.ResponseContextualDimensionId, 0)");
    st.Join("JOIN SwWeb_BinaryCommandGroups BCG ON BCG.Id = PA.BinaryCommandGroupId")
        .Join("JOIN SwWeb_BinaryCommands BC ON BC.Id = BCG.MemberId")
        .VersionGroups()
        .UnderParent(d.ParentProductID)
        .WhereSubject(d);
    dto::BinaryCommandsTable out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::BinaryCommandsTableRow row;
      row.Command = r.Int32(0);
      row.Name = r.Str(1);
      row.HasParam = r.Bool(2);
      row.ParamContextualDimensionID = r.Int32(3);
      row.ReturnContextualDimensionID = r.Int32(4);
      out.Rows.push_back(std::move(row));
      return true;
    });
    if (err) return {dto::BinaryCommandsTable{}, err};
    return {out, nullptr};
  });
}

Result<dto::BinaryRepliesTable> deviceDB::GetBinaryRepliesTable(const DeviceInternal& d) {
  return WithDB<dto::BinaryRepliesTable>(*this, [&](sqlite::Pool& db) -> Result<dto::BinaryRepliesTable> {
    // Follows the same path as the command table, from the attribute row through a group to its
    // members, with 0 for a reply without a dimension.
    ProductStatement st("SELECT BR.Reply, BR.Name, COALESCE(BR.ContextualDimensionId, 0)");
    st.Join("JOIN SwWeb_BinaryReplyGroups BRG ON BRG.Id = PA.BinaryReplyGroupId")
        .Join("JOIN SwWeb_BinaryReplies BR ON BR.Id = BRG.MemberId")
        .VersionGroups()
        .UnderParent(d.ParentProductID)
        .WhereSubject(d);
    dto::BinaryRepliesTable out;
    auto err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      dto::BinaryRepliesTableRow row;
      row.Reply = r.Int32(0);
      row.Name = r.Str(1);
      row.ContextualDimensionID = r.Int32(2);
      out.Rows.push_back(std::move(row));
      return true;
    });
    if (err) return {dto::BinaryRepliesTable{}, err};
    return {out, nullptr};
  });
}

// ---- servo tuning -------------------------------------------------------------------

Result<dto::ServoTuningInfo> deviceDB::GetServoTuningInfo(const api::ProductInfo& q) {
  return WithDB<dto::ServoTuningInfo>(*this, [&](sqlite::Pool& db) -> Result<dto::ServoTuningInfo> {
    // The first query only asks whether the id belongs to a product without a parent group. This
    // way a peripheral id given as the device gets a message of its own, instead of failing later
    // as if servo tuning were not supported.
    bool exists = false;
    ProductStatement controller("SELECT PA.ID");
    controller.Products().Where("P.DevPeriId=? AND PA.ParentProductGroupId IS NULL", {int64_t{q.DeviceID}});
    auto err = sqlite::Query(db, controller.Sql(), controller.Params(), [&](Row& r) {
                               (void)r.Int64(0);
                               exists = true;
                               return false;
                             });
    if (err) return {dto::ServoTuningInfo{}, err};
    if (!exists)
      return {dto::ServoTuningInfo{},
              NotFound("Cannot find controller or integrated device with device ID " + std::to_string(q.DeviceID))};

    // The version belongs to the controller, so it is looked up by the device id even when a
    // peripheral is tuned.
    api::ProductInfo device{q.DeviceID, q.FW, std::nullopt};
    auto [version, verr] = getVersionDataFromProductInfo(db, device);
    if (verr) return {dto::ServoTuningInfo{}, verr};

    const bool peripheral = q.PeripheralID.has_value();
    // For device 50 with peripheral 7, the tuning row is the one where P is 7 and PP is 50.
    // Without a peripheral, P is 50 and PP is not joined.
    const int32_t productID = peripheral ? *q.PeripheralID : q.DeviceID;
    ProductStatement st(
        "SELECT SC.Name, SC.Version, P.CarriageInertia, P.ForceOrTorqueConstant, P.MotorInertia, P.DriveRatio, "
        "ST.TunerGuidanceData");
    st.Products().VersionGroups();
    if (peripheral) st.ParentProducts();
    st.Join("JOIN SwWeb_ServoControllerGroups SCG ON PA.ServoControllerGroupId = SCG.Id")
        .Join("JOIN SwWeb_ServoControllers SC ON SCG.MemberId = SC.Id")
        .Join("JOIN SwWeb_ServoTunings ST ON ST.Id = PA.ServoTuningId")
        .Where("P.DevPeriId=? AND VG.MemberId=?", {int64_t{productID}, int64_t{version.FwID}});
    // Goes together with the ParentProducts() join above: the condition needs the alias PP, and
    // the join without the condition would accept the peripheral's row under any parent.
    if (peripheral) st.Where("PP.DevPeriId=?", {int64_t{q.DeviceID}});
    dto::ServoTuningInfo info;
    std::string guidance;
    bool found = false;
    err = sqlite::Query(db, st.Sql(), st.Params(), [&](Row& r) {
      info.Algorithm = r.Str(0);
      info.AlgorithmVersion = r.Int32(1);
      info.CarriageInertia = r.Double(2);
      info.Forque = r.Double(3);
      info.MotorInertia = r.Double(4);
      info.DriveRatio = r.Double(5);
      // Only copied here; the text is decoded after the query has finished, so a decoding error
      // can be returned directly.
      guidance = r.Str(6);
      found = true;
      return false;
    });
    if (err) return {dto::ServoTuningInfo{}, err};
    // The joins to the controller and tuning tables are inner joins, so a product that lacks
    // either gives no row. Hence the messages name both possible causes.
    if (!found) {
      if (peripheral)
        return {dto::ServoTuningInfo{},
                NotFound("Product with controller ID " + std::to_string(q.DeviceID) + ", fw version " +
                         version.Fw.String() + ", and peripheral ID " + std::to_string(*q.PeripheralID) +
                         " does not exist or does not support servo tuning")};
      return {dto::ServoTuningInfo{},
              NotFound("Product with device ID " + std::to_string(q.DeviceID) + " and fw version " +
                       version.Fw.String() + " does not exist or does not support servo tuning")};
    }
    dto::ServoTuningSimpleGuidanceEncoded encoded;
    // Guidance that cannot be decoded fails the whole call, and the values already read into info
    // are dropped.
    if (auto gerr = unmarshalFWJson(guidance, encoded)) return {dto::ServoTuningInfo{}, gerr};
    info.Guidance = std::move(encoded.GuidanceData);
    return {info, nullptr};
  });
}

}  // namespace dbservice::device_db
