/*
 * Turns codes into fixed messages and error chains into one code. The code's numeric value is the
 * index into the message table, so the table must follow the enumeration's order; an entry missing
 * at its end would still compile and give an empty message. Where no code is found, `CodeOf` and
 * `UserMessage` fall back to CONTROL_UNAVAILABLE, while `AsAppError` returns nothing.
 */
#include "client/desktop/core/common/errors.h"

#include <array>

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
    // Code and delay are asked of the same link, the outermost one with a code of its own.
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
  // A value cast from outside the enumeration gets the fallback message instead of reading past
  // the array.
  if (index >= kMessages.size()) index = static_cast<std::size_t>(ErrorCode::CONTROL_UNAVAILABLE);
  return kMessages[index];
}

std::string_view UserMessage(std::string_view code) {
  return UserMessage(parseErrorCode(code).value_or(ErrorCode::CONTROL_UNAVAILABLE));
}

}  // namespace kestrove::desktop
