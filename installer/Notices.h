// Everything the installer tells the user, and the one way it is told.
#ifndef QLI_INSTALLER_NOTICES_H
#define QLI_INSTALLER_NOTICES_H

#include <string>

enum class NoticeKind { Error, Information };

constexpr const char* kNoticeCaption = "Quillfen Language Installer";

// Lines break with a lone carriage return.
constexpr const char* kNotInstalledText =
    "Quillfen is not installed on this machine\r"
    "Please install Quillfen first, then run this application again";
constexpr const char* kLanguageFileInstalledText =
    "QUILLFEN.LNG was successfully installed\r\r"
    "If you have a copy of Quillfen running,\r"
    "interface updates will be available when you restart the program";
constexpr const char* kLanguageFileFailedText =
    "Cannot copy the Language file into the program directory.\r\r"
    "Make sure you have access rights to create files there and\r"
    "the file QUILLFEN.LNG is not write-protected";

// The failure text for one command-line argument, which it names upper-cased.
std::string FileFailedText(const std::string& argument);

// A modal box owned by no window, with OK and the icon of kind; returns when
// the user dismisses it.
void ShowNotice(const std::string& text, NoticeKind kind);
void ShowNotInstalled();

#endif
