#include "client/desktop/core/common/errors.h"

#include <re2/re2.h>

#include "client/base/text.h"
#include "client/base/url.h"

namespace kestrove::desktop {
namespace {

// In the order of the code table.
constexpr std::array<std::string_view, kErrorCodeCount> kMessages = {
    "登录已失效，请重新登录",
    "登录未成功，请检查账号、密码及面板验证要求",
    "套餐已到期",
    "账号暂不可使用",
    "当前账号没有可用套餐",
    "套餐流量已用完",
    "暂时无法同步，请稍后重试",
    "请求过于频繁，请稍后重试",
    "上次数据已超过可用时间，请在线刷新",
    "订阅数据异常，请重试或导出诊断",
    "订阅凭据暂不可用，请重新同步",
    "当前没有可用节点",
    "当前节点暂不兼容",
    "需要系统网络权限",
    "另一会话正在接管网络",
    "网络组件不可用，请安装完整客户端或修复组件",
    "连接未成功",
    "网络恢复未完成，请修复",
    "时间状态异常，请校正系统时间后在线刷新",
    "尚未配置并确认真实面板合同",
    "运营策略未通过验证，保留此前有效设置",
    "更新未通过验证，未安装",
    "更新下载未完成，当前安装未改动",
    "安全存储暂时无法解锁，请解锁系统钥匙串后重试",
    "无法安全保存数据，本次变更未提交",
    "操作已取消",
    "输入不符合要求",
};

// Compiled once, on first use, and only read afterwards. RE2's "$" matches only at the very end
// of the text, never before a final line feed.

const RE2& digestPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}
const RE2& byteCountPattern() {
  static const RE2 re("^(0|[1-9][0-9]{0,29})$");
  return re;
}
const RE2& emailPattern() {
  static const RE2 re(
      R"(^[A-Za-z0-9_'+\-.]*[A-Za-z0-9_+\-]@(?:[A-Za-z0-9][A-Za-z0-9\-]*\.)+[A-Za-z]{2,}$)");
  return re;
}
const RE2& dateTimePattern() {
  static const RE2 re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](?:\.[0-9]+)?(?:Z|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])$)");
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

int digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool leapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::string_view AppError::Error() const {
  return UserMessage(Code);
}

kestrove::Error NewAppError(ErrorCode code) {
  return kestrove::Error(code);
}

kestrove::Error NewRateLimited(std::int64_t retryAfterMs) {
  return kestrove::Error(ErrorCode::RATE_LIMITED, retryAfterMs);
}

std::optional<AppError> AsAppError(const kestrove::Error& err) {
  for (const kestrove::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto code = e->ownCode()) return AppError{*code, e->retryAfterMs()};
  }
  return std::nullopt;
}

ErrorCode CodeOf(const kestrove::Error& err) {
  return err.firstCode().value_or(ErrorCode::CONTROL_UNAVAILABLE);
}

ErrorCode CodeOf(const kestrove::Error* err) {
  return err == nullptr ? ErrorCode::CONTROL_UNAVAILABLE : CodeOf(*err);
}

std::string_view UserMessage(ErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  if (index >= kMessages.size()) index = static_cast<std::size_t>(ErrorCode::CONTROL_UNAVAILABLE);
  return kMessages[index];
}

std::string_view UserMessage(std::string_view code) {
  return UserMessage(parseErrorCode(code).value_or(ErrorCode::CONTROL_UNAVAILABLE));
}

std::size_t stringLength(std::string_view text) {
  return codePointCount(text);
}

bool validEmail(std::string_view text) {
  const std::size_t length = stringLength(text);
  if (length < 1 || length > 254) return false;
  if (text.front() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return matches(emailPattern(), text);
}

bool validUTC(std::string_view text) {
  if (!matches(dateTimePattern(), text)) return false;
  // The pattern fixed the layout: YYYY-MM-DDTHH:MM:SS...
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[static_cast<std::size_t>(month - 1)];
  if (month == 2 && leapYear(year)) last = 29;
  return day <= last;
}

bool validURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url.ok() || url->scheme.empty()) return false;
  // "scheme://:80" names a port but no host to reach.
  return !url->hostname().empty() || !url->opaque.empty();
}

bool matchesDigest(std::string_view text) {
  return matches(digestPattern(), text);
}

bool matchesByteCount(std::string_view text) {
  return matches(byteCountPattern(), text);
}

bool validFingerprint(std::string_view name) {
  for (auto known : kFingerprints) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
