/*
 * Picks the language of a request and translates the service's English texts into it. The English
 * text itself is the key: say compares it with the table rows in turn, and match recovers the part
 * that was filled into a "{}" so that it can be put into the translation. Nothing here keeps state
 * between calls; the table is constant and the results are new strings. Callers therefore compose
 * their message in English first and translate the finished text last.
 */
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmora::devservice {

namespace {

// One table row. The en text must equal the wording used by the code that produces the message,
// apart from the "{}" part; if one side is reworded alone, the message silently stays in English.
// The views point at string literals, so they remain valid for the whole run.
struct Phrase {
  std::string_view en;
  std::string_view zhCn;
  std::string_view zhTw;
};

// English first; "{}" marks one filled-in part, in the same order in every language.
constexpr Phrase kPhrases[] = {
    // Envelope messages
    {"ok", "成功", "成功"},
    {"pong", "pong", "pong"},
    {"internal error", "服务器内部错误", "伺服器內部錯誤"},
    {"sign in first", "请先登录", "請先登入"},
    {"session expired, sign in again", "登录已过期，请重新登录", "登入已過期，請重新登入"},
    {"account no longer exists", "账号已不存在", "帳號已不存在"},
    {"unknown path {}", "未知路径 {}", "未知路徑 {}"},
    {"method {} not allowed here", "此处不允许 {} 方法", "此處不允許 {} 方法"},
    {"request body larger than {} bytes", "请求内容超过 {} 字节", "請求內容超過 {} 位元組"},
    {"body is not valid JSON", "请求内容不是有效的 JSON", "請求內容不是有效的 JSON"},
    {"body must be a JSON object", "请求内容必须是 JSON 对象", "請求內容必須是 JSON 物件"},
    {"missing query \"{}\"", "缺少查询参数“{}”", "缺少查詢參數「{}」"},
    {"missing \"{}\"", "缺少“{}”", "缺少「{}」"},
    {"\"{}\" must be a text", "“{}”必须是文本", "「{}」必須是文字"},
    {"\"{}\" must be an integer", "“{}”必须是整数", "「{}」必須是整數"},
    {"\"{}\" is out of range", "“{}”超出范围", "「{}」超出範圍"},
    {"unknown app key", "未知的应用密钥", "未知的應用程式金鑰"},
    {"request signature does not match", "请求签名不匹配", "請求簽章不符"},
    {"request timestamp outside the allowed window", "请求时间戳超出允许范围",
     "請求時間戳記超出允許範圍"},
    // Accounts
    {"enter a valid e-mail address", "请输入有效的邮箱地址", "請輸入有效的電子郵件地址"},
    {"use at least 8 characters", "密码至少需要 8 个字符", "密碼至少需要 8 個字元"},
    {"password is too long", "密码太长", "密碼太長"},
    {"request a verification code first", "请先获取验证码", "請先取得驗證碼"},
    {"the verification code has expired", "验证码已过期", "驗證碼已過期"},
    {"too many wrong codes, request a new one", "验证码错误次数过多，请重新获取",
     "驗證碼錯誤次數過多，請重新取得"},
    {"the verification code is wrong", "验证码错误", "驗證碼錯誤"},
    {"wait {} s before requesting a new code", "请等待 {} 秒后再获取验证码",
     "請等待 {} 秒後再取得驗證碼"},
    {"code sent", "验证码已发送", "驗證碼已傳送"},
    {"this e-mail is already registered", "该邮箱已注册", "此電子郵件已註冊"},
    {"no account with this e-mail", "该邮箱没有账号", "此電子郵件沒有帳號"},
    {"no account with this e-mail, register first", "该邮箱没有账号，请先注册",
     "此電子郵件沒有帳號，請先註冊"},
    {"wrong e-mail or password", "邮箱或密码错误", "電子郵件或密碼錯誤"},
    {"this account is already linked", "该账号已绑定", "此帳號已綁定"},
    {"link an e-mail first", "请先绑定邮箱", "請先綁定電子郵件"},
    {"account linked", "账号已绑定", "帳號已綁定"},
    {"password reset", "密码已重置", "密碼已重設"},
    {"the current password is wrong", "当前密码错误", "目前密碼錯誤"},
    {"passwords do not match", "两次输入的密码不一致", "兩次輸入的密碼不一致"},
    {"password changed", "密码已修改", "密碼已變更"},
    {"signed out", "已退出登录", "已登出"},
    {"account deleted", "账号已注销", "帳號已刪除"},
    // Devices
    {"reported", "已上报", "已回報"},
    {"no such device", "设备不存在", "裝置不存在"},
    {"sign out instead of removing this device", "当前设备请直接退出登录，无需移除",
     "目前裝置請直接登出，無需移除"},
    {"device removed", "设备已移除", "裝置已移除"},
    // Lines
    {"no such line", "线路不存在", "線路不存在"},
    {"this line needs a membership", "该线路需要会员", "此線路需要會員"},
    {"your membership has expired", "您的会员已过期", "您的會員已過期"},
    {"this line needs a higher membership level", "该线路需要更高的会员等级",
     "此線路需要更高的會員等級"},
    {"this line is reserved for another plan", "该线路仅对其他套餐开放", "此線路僅對其他方案開放"},
    {"this line is not open to trial memberships", "该线路不对试用会员开放",
     "此線路不對試用會員開放"},
    // Store
    {"link your account before purchasing", "购买前请先绑定账号", "購買前請先綁定帳號"},
    {"this plan is not on sale", "该套餐未在售", "此方案未販售"},
    {"this payment channel is not available", "该支付方式不可用", "此付款方式無法使用"},
    {"no such order", "订单不存在", "訂單不存在"},
    // Rewards
    {"no membership benefit available to claim", "暂无可领取的会员权益",
     "目前沒有可領取的會員權益"},
    {"membership benefit claimed", "会员权益已领取", "會員權益已領取"},
    {"already checked in today", "今天已签到", "今天已簽到"},
    {"check-in is closed", "签到已关闭", "簽到已關閉"},
    {"Checked in: +{} minutes of membership", "签到成功：会员时长 +{} 分钟",
     "簽到成功：會員時長 +{} 分鐘"},
    {"you have already entered this draw", "您已参加过本次抽奖", "您已參加過本次抽獎"},
    {"you are not eligible for this draw", "您不符合本次抽奖的条件", "您不符合本次抽獎的資格"},
    {"you won", "恭喜中奖", "恭喜中獎"},
    {"no reward this time", "很遗憾，本次未中奖", "很遺憾，本次未中獎"},
    // Notices and support
    {"marked as read", "已标记为已读", "已標記為已讀"},
    {"no bulletin {}", "公告 {} 不存在", "公告 {} 不存在"},
    {"thanks for the feedback", "感谢您的反馈", "感謝您的回饋"},
    {"Thanks, we are looking into it.", "谢谢，我们正在处理。", "謝謝，我們正在處理。"},
    // The built-in seed's notices (a seed file's own texts stay as they are)
    {"Welcome to the development service", "欢迎使用开发服务", "歡迎使用開發服務"},
    {"<p>This notice comes from <b>velmora-devservice</b>.</p>",
     "<p>此通知来自 <b>velmora-devservice</b>。</p>",
     "<p>此通知來自 <b>velmora-devservice</b>。</p>"},
    {"Service notice", "服务通知", "服務通知"},
    {"<p>Maintenance window: Sunday 02:00-03:00 UTC.</p>",
     "<p>维护时段：周日 02:00-03:00 UTC。</p>", "<p>維護時段：週日 02:00-03:00 UTC。</p>"},
    {"New lines", "新线路", "新線路"},
    {"<p>Hong Kong Premium is open for annual members.</p>",
     "<p>Hong Kong Premium 已向年度会员开放。</p>", "<p>Hong Kong Premium 已向年度會員開放。</p>"},
};

// Brings language tags into one form for comparison, so "zh_CN", "zh-cn" and "ZH-CN" all become
// "zh-cn". The lambda takes unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  return out;
}

// A missing header gives an empty string, the same as an empty one, so requestLang needs no
// separate case for it.
std::string header(const HttpRequest& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : lowerAscii(it->second);
}

// The filled-in part when text has the shape of pattern (at most one "{}"), else nullopt.
std::optional<std::string_view> match(std::string_view pattern, std::string_view text) {
  const auto hole = pattern.find("{}");
  if (hole == std::string_view::npos) {
    // An engaged but empty view means that the texts are equal and nothing was filled in, which
    // differs from nullopt, meaning no match.
    return pattern == text ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  }
  const std::string_view head = pattern.substr(0, hole);
  const std::string_view tail = pattern.substr(hole + 2);
  // The extra 1 demands at least one character in the hole, so "unknown path " with nothing after
  // it does not match. The length test must come first: it keeps head and tail from overlapping
  // and the subtraction after it from wrapping around.
  if (text.size() < head.size() + tail.size() + 1 || text.substr(0, head.size()) != head ||
      text.substr(text.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  // For "wait 42 s before requesting a new code" the head is "wait ", the tail starts at " s
  // before", and "42" is returned. The view points into text, so it must not outlive it.
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

}  // namespace

// Other Chinese tags are not folded in: "zh-HK" in X-App-Lang gives English, while a bare "zh"
// gives ZhCn unless X-App-Locale says zh-TW.
Lang requestLang(const HttpRequest& req) {
  const std::string lang = header(req, "X-App-Lang");
  if (lang == "zh-cn") return Lang::ZhCn;
  if (lang == "zh-tw") return Lang::ZhTw;
  if (lang == "zh") return header(req, "X-App-Locale") == "zh-tw" ? Lang::ZhTw : Lang::ZhCn;
  return Lang::En;
}

const char* htmlLangTag(Lang lang) {
  switch (lang) {
    case Lang::ZhCn:
      return "zh-CN";
    case Lang::ZhTw:
      return "zh-TW";
    // English shares the return after the switch, which also covers a value outside the enum. With
    // no default label, compilers that warn about unhandled enumerators point here when a language
    // is added.
    case Lang::En:
      break;
  }
  return "en";
}

std::string say(Lang lang, std::string_view english) {
  if (lang == Lang::En) return std::string(english);
  // The rows are tried in order and the first match is used, so a new pattern with a broad "{}"
  // must not stand before a more specific one that it would also match.
  for (const Phrase& p : kPhrases) {
    const auto filled = match(p.en, english);
    if (!filled) continue;
    // Relies on English having returned above and on there being two other languages; a further
    // one needs its own column and its own choice here.
    const std::string_view target = lang == Lang::ZhTw ? p.zhTw : p.zhCn;
    const auto hole = target.find("{}");
    // A translation without "{}" is returned whole, and a part filled into the English text is
    // then dropped.
    if (hole == std::string_view::npos) return std::string(target);
    // "no bulletin 7" in ZhCn is put together as "公告 " + "7" + " 不存在". The filled part is inserted
    // as it is and not searched again, so a "{}" inside it does no harm.
    std::string out(target.substr(0, hole));
    out += *filled;
    out += target.substr(hole + 2);
    return out;
  }
  return std::string(english);
}

}  // namespace velmora::devservice
