/*
 * Pins down the error vocabulary and the way one code is picked from nested errors. The first test
 * lists code, name and message for the whole set, written out separately from the table under
 * test, so a changed message or a new code needs a matching edit here. The other two cover the
 * fallback for unknown text, plain errors and a null pointer, and the order in which a chain is
 * searched.
 */
#include "client/desktop/core/common/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::desktop {
namespace {

TEST(ErrorCodes, EveryCodeHasItsNameAndMessage) {
  struct Case {
    ErrorCode code;
    std::string_view name;
    std::string_view message;
  };
  static constexpr Case kCases[] = {
      {ErrorCode::AUTH_INVALID, "AUTH_INVALID", "登录已失效，请重新登录"},
      {ErrorCode::LOGIN_FAILED, "LOGIN_FAILED", "登录未成功，请检查账号、密码及面板验证要求"},
      {ErrorCode::ACCOUNT_EXPIRED, "ACCOUNT_EXPIRED", "套餐已到期"},
      {ErrorCode::ACCOUNT_BANNED, "ACCOUNT_BANNED", "账号暂不可使用"},
      {ErrorCode::NO_SERVICE, "NO_SERVICE", "当前账号没有可用套餐"},
      {ErrorCode::QUOTA_EXHAUSTED, "QUOTA_EXHAUSTED", "套餐流量已用完"},
      {ErrorCode::CONTROL_UNAVAILABLE, "CONTROL_UNAVAILABLE", "暂时无法同步，请稍后重试"},
      {ErrorCode::RATE_LIMITED, "RATE_LIMITED", "请求过于频繁，请稍后重试"},
      {ErrorCode::SNAPSHOT_EXPIRED, "SNAPSHOT_EXPIRED", "上次数据已超过可用时间，请在线刷新"},
      {ErrorCode::SUBSCRIPTION_INVALID, "SUBSCRIPTION_INVALID", "订阅数据异常，请重试或导出诊断"},
      {ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID, "SUBSCRIPTION_CREDENTIAL_INVALID",
       "订阅凭据暂不可用，请重新同步"},
      {ErrorCode::NO_AUTHORIZED_NODES, "NO_AUTHORIZED_NODES", "当前没有可用节点"},
      {ErrorCode::NO_COMPATIBLE_NODES, "NO_COMPATIBLE_NODES", "当前节点暂不兼容"},
      {ErrorCode::PERMISSION_REQUIRED, "PERMISSION_REQUIRED", "需要系统网络权限"},
      {ErrorCode::NETWORK_CONFLICT, "NETWORK_CONFLICT", "另一会话正在接管网络"},
      {ErrorCode::COMPONENTS_UNAVAILABLE, "COMPONENTS_UNAVAILABLE",
       "网络组件不可用，请安装完整客户端或修复组件"},
      {ErrorCode::CONNECT_TIMEOUT, "CONNECT_TIMEOUT", "连接未成功"},
      {ErrorCode::NETWORK_RECOVERY_REQUIRED, "NETWORK_RECOVERY_REQUIRED", "网络恢复未完成，请修复"},
      {ErrorCode::CLOCK_UNTRUSTED, "CLOCK_UNTRUSTED", "时间状态异常，请校正系统时间后在线刷新"},
      {ErrorCode::CONFIGURATION_REQUIRED, "CONFIGURATION_REQUIRED", "尚未配置并确认真实面板合同"},
      {ErrorCode::POLICY_INVALID, "POLICY_INVALID", "运营策略未通过验证，保留此前有效设置"},
      {ErrorCode::UPDATE_VERIFY_FAILED, "UPDATE_VERIFY_FAILED", "更新未通过验证，未安装"},
      {ErrorCode::UPDATE_DOWNLOAD_FAILED, "UPDATE_DOWNLOAD_FAILED",
       "更新下载未完成，当前安装未改动"},
      {ErrorCode::STORAGE_LOCKED, "STORAGE_LOCKED", "安全存储暂时无法解锁，请解锁系统钥匙串后重试"},
      {ErrorCode::STORAGE_FAILED, "STORAGE_FAILED", "无法安全保存数据，本次变更未提交"},
      {ErrorCode::CANCELLED, "CANCELLED", "操作已取消"},
      {ErrorCode::INVALID_INPUT, "INVALID_INPUT", "输入不符合要求"},
  };
  // Stops the build when a code is added without a row here. The loop below also relies on it,
  // since it uses one index for both lists.
  static_assert(std::size(kCases) == kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allErrorCodes()[i], c.code) << "table order";
    EXPECT_EQ(codeName(c.code), c.name);
    EXPECT_EQ(parseErrorCode(c.name), c.code);
    // This lookup goes by the code's numeric value, so two swapped entries in the message table
    // fail here for both codes.
    EXPECT_EQ(UserMessage(c.code), c.message);
    EXPECT_EQ(UserMessage(c.name), c.message);
    EXPECT_EQ((AppError{c.code, 0}.Error()), c.message);
  }
}

TEST(ErrorCodes, UnknownCodeTextIsNotACode) {
  // Matching is exact: lower case, a trailing space and the empty text are all refused, and each
  // then gets the fallback message.
  for (std::string_view text : {"", "auth_invalid", "AUTH_INVALID ", "UNKNOWN"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parseErrorCode(text).has_value());
    EXPECT_EQ(UserMessage(text), "暂时无法同步，请稍后重试");
  }
}

TEST(CodeOf, WalksTheChainToTheFirstCode) {
  Error rateLimited = NewRateLimited(1500);
  // Neither wrapper has a code of its own, so the search goes two links in before it finds
  // RATE_LIMITED and its 1500 ms.
  Error wrapped = Error::wrap("fetching account", Error::wrap("http", rateLimited));
  EXPECT_EQ(CodeOf(wrapped), ErrorCode::RATE_LIMITED);
  ASSERT_TRUE(AsAppError(wrapped).has_value());
  EXPECT_EQ(AsAppError(wrapped)->RetryAfterMs, 1500);

  // The outermost code wins over one further in.
  EXPECT_EQ(CodeOf(Error::wrap(ErrorCode::CANCELLED, rateLimited)), ErrorCode::CANCELLED);

  // With text but no code, `CodeOf` gives the fallback while `AsAppError` stays empty, so only the
  // latter tells this apart from a real CONTROL_UNAVAILABLE.
  Error platform = Error::plain("connection reset by peer");
  EXPECT_EQ(CodeOf(platform), ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_FALSE(AsAppError(platform).has_value());
  // The cast selects the pointer overload, where null stands for an absent error.
  EXPECT_EQ(CodeOf(static_cast<const Error*>(nullptr)), ErrorCode::CONTROL_UNAVAILABLE);
  // An error raised without a delay reads as 0, not as a missing value.
  EXPECT_EQ(AsAppError(NewAppError(ErrorCode::STORAGE_FAILED))->RetryAfterMs, 0);
}

}  // namespace
}  // namespace kestrove::desktop
