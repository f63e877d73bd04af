#include "installer/Notices.h"

#include "platform/Platform.h"
#include "platform/UpperCase.h"

std::string FileFailedText(const std::string& argument) {
  std::string name = platform::AsciiUpperCase(argument);
  return "Cannot copy the file " + name + " into the program directory.\r\r"
         "Make sure you have access rights to create files there and\r"
         "the file " + name + " is not write-protected";
}

void ShowNotice(const std::string& text, NoticeKind kind) {
  std::uint32_t icon = kind == NoticeKind::Error ? platform::kMbIconError
                                                 : platform::kMbIconInformation;
  platform::Os().ShowMessageBox(text.c_str(), kNoticeCaption,
                                platform::kMbOk | icon);
}

void ShowNotInstalled() { ShowNotice(kNotInstalledText, NoticeKind::Error); }
