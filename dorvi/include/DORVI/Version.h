#pragma once

#include <string>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// Which build of the library is running. Counted: a new version object has no reference; the receiver
// holds it in a Common::SmartPtr.
class DORVI_API IVersion : public virtual Common::IRefCnt {
public:
  // The version text, valid as long as the object lives.
  virtual const char* getVersionText() const = 0;
  virtual bool getFlag() const = 0;
  virtual int getMajor() const = 0;
  virtual int getMinor() const = 0;
  virtual int getPatch() const = 0;
  virtual int getExtraNumber1() const = 0;
  virtual int getExtraNumber2() const = 0;
};

// The version of this build: 2.0.2 build 31. The text is made once, by the constructor.
class DORVI_API Version : public virtual IVersion {
public:
  Version();
  ~Version() override;

  const char* getVersionText() const override;
  bool getFlag() const override;
  int getMajor() const override;
  int getMinor() const override;
  int getPatch() const override;
  int getExtraNumber1() const override;
  int getExtraNumber2() const override;
  virtual int getBuild() const;

private:
  std::string text_;
};

}  // namespace DORVI
