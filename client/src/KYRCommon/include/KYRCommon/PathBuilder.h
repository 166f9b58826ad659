#pragma once

#include <string>
#include <vector>

// Checks a storage path given as one text with "/" or "\" between folder names and splits it into its
// segments; the last segment is the object's name.
//
// root is "" (relative), "/" or a drive root ("C:/", the letter keeps its case); segments never hold an empty
// name. Thread: one object serves one thread.
class PathBuilder {
public:
  explicit PathBuilder(const std::wstring& path);
  virtual ~PathBuilder();

  // Sets the root and appends the segments. Throws std::runtime_error for a path holding a control
  // character, a double quote, "*", ":", "<", ">", "?" or "|" after its root; the root is set then, and the
  // segments stay as they were.
  void parse();

  const std::vector<std::wstring>& getSegments() const { return segments_; }
  // The last segment; throws std::runtime_error "no filename specified" when there is none.
  std::wstring getFileName() const;
  // The root followed by the segments joined with "/".
  std::wstring getPath() const;
  const std::wstring& getRoot() const { return root_; }

private:
  std::wstring path_;
  std::wstring root_;
  std::vector<std::wstring> segments_;
};
