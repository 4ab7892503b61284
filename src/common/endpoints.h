// QQ's hosts, one setting each, with QQ's real hosts as the defaults. Tests keep these names and
// route the connections to the fake service through the test proxy instead.
#pragma once
#include <string_view>

namespace common::endpoints {

inline constexpr std::string_view kLoginFrameHost = "xui.ptlogin2.qq.com";
inline constexpr std::string_view kLoginQrHost = "ssl.ptlogin2.qq.com";
inline constexpr std::string_view kQzoneLoginConfirmHost = "ptlogin2.qzone.qq.com";
inline constexpr std::string_view kQzoneH5Host = "h5.qzone.qq.com";
inline constexpr std::string_view kQzoneMobileFeedHost = "mobile.qzone.qq.com";
inline constexpr std::string_view kQzoneUserHost = "user.qzone.qq.com";
inline constexpr std::string_view kQqAccountPageUrl = "https://i.qq.com/";
inline constexpr std::string_view kQqWebDomain = "qq.com";
inline constexpr std::string_view kPhotoServiceHost = "photo.qzone.qq.com";
inline constexpr std::string_view kVipInfoHost = "vip.qzone.qq.com";
inline constexpr std::string_view kUserInfoHost = "base.qzone.qq.com";
inline constexpr std::string_view kAvatarHost = "q.qlogo.cn";
inline constexpr std::string_view kAvatarStoreHost = "qlogo4.store.qq.com";
inline constexpr std::string_view kPhotoVideoHost = "photovideo.photo.qq.com";
inline constexpr std::string_view kPhotoStoreDomain = "photo.store.qq.com";
inline constexpr std::string_view kPictureCdnDomain = "qpic.cn";
inline constexpr std::string_view kEmoticonHost = "qzonestyle.gtimg.cn";

}  // namespace common::endpoints
