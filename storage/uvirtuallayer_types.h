// Folder listings of a virtual layer and the mount table record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvix {

class TVirtualLayer;

// Attributes an item may carry; no layer of this system provides any.
class TVirtualLayer_Attributes {
 public:
  virtual ~TVirtualLayer_Attributes() = default;
  virtual bool IsReadOnly() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsSystemFile() const = 0;
  // Days since 1899-12-30, the fraction being the time of day.
  virtual double LastModification() const = 0;
};

// One entry of a folder listing.
class TVirtualLayer_Item {
 public:
  TVirtualLayer_Item() = default;
  TVirtualLayer_Item(std::string name, int64_t size, bool isFolder)
      : Name(std::move(name)), Size(size), IsFolder(isFolder) {}
  virtual ~TVirtualLayer_Item() = default;

  // Appends a text about the item's attributes (nothing without attributes).
  virtual void GetDescription(std::string& text) const;
  // The item's attributes, owned by the item; null here.
  virtual const TVirtualLayer_Attributes* GetAttributes() const { return attributes_.get(); }

  std::string Name;
  int64_t Size = 0;
  bool IsFolder = false;

 protected:
  std::unique_ptr<TVirtualLayer_Attributes> attributes_;
};

// A folder listing; owns its items.
class TVirtualLayer_FolderList {
 public:
  explicit TVirtualLayer_FolderList(std::string path) : Path(std::move(path)) {}

  size_t Count() const { return items_.size(); }
  TVirtualLayer_Item& operator[](size_t index) { return *items_.at(index); }
  const TVirtualLayer_Item& operator[](size_t index) const { return *items_.at(index); }
  void Add(std::unique_ptr<TVirtualLayer_Item> item) { items_.push_back(std::move(item)); }
  void Insert(size_t index, std::unique_ptr<TVirtualLayer_Item> item) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  }

  std::string Path;

 private:
  std::vector<std::unique_ptr<TVirtualLayer_Item>> items_;
};

// One entry of a mount table: the folder (folder form) and the layer mounted
// there, owned by the layer whose table holds the entry.
struct TVirtualMountPoint {
  std::string Path;
  std::unique_ptr<TVirtualLayer> Layer;
};

}  // namespace korvix
