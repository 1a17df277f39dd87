#include "handlers/pages.h"

#include <array>

#include "crypto.h"

namespace velmora::devservice {
namespace {

// The campaign icon: a 128-pixel antialiased disc, drawn at 64 so that its edge stays smooth.
constexpr const char* kFloatBallPng =
    "iVBORw0KGgoAAAANSUhEUgAAAIAAAACACAYAAADDPmHLAAAACXBIWXMAAA7EAAAOxAGVKw4bAAAW5klEQVR42u1de1BUV5"
    "r/nXu7eb/kDQ1REHkHUFCMRBTUOCZKMDEz7rgVp2ZSTK2bmdnJ7mQ2k41gokntVJLZiZlMVTJbE63oPNZERCYZHdFAREUF"
    "AQF5KgrNqxFBnv26Z/+AvOReoOlzoYH7q6K0+t6+5/T9fuf7vvOdc74PUKBAwcIFmY8/KuLFDFe1GhGERwRHuUgBQjgB8Q"
    "TgSgFXArgAcMXovwAwAKCfAgME6B/9P+3hwNULRKgF5WoNeqG+7td5/QoBbAyJWVlqvU/nSsLRdICsJUAMAI1MzWkpUE0o"
    "igSKc/Y6vyul779vVAgww31OyMmMN5vxGAFNA7AWgPMs9WUQwBcU5BzP43R5Tm4FAKoQQAbEZT8VRM3mXSB4lgDRNtrNag"
    "pymBNMRyoO5GsVAlir3rO3Opmo6mlK6bMANswhwlIABYSQwypi+rh0X/6QQgALkJy9xW3YrP5XEPICAO+57aVQHQF524Ez"
    "vFey77P7CgEmQORL273UavPPCCU/AeAxzxzuXkroQaOR/23tG8fvKgR4YNpmZ09+RYCfzKJDN2OOIwUOGvT0dVuYVs42AU"
    "j8K5nPUNDfAAjEwoKWEvrz66/mHZvNmcOsESA+e3s4BPouBd2EBQwC8g9w5PmKfcfrFwQBErOy1Ab/jlcIJb8EYAcFAGCg"
    "hP63XYf/azMdWJpRAkRnb31IJfB/BvCIInNRXDRx5p01+/LvzDsCxO19chsoDgFYpMh5QvSA4AeVr544OS8IEJ3zjB1vNr"
    "5BQF9QZGuJZOhb6g7/l+Q2CbISICE700Og9AQoUhWJTks6RRwhT5bvy+2dcwRYnpMRaDaTvwN4WJGkVbjO8/Q713Ly2uYM"
    "AeKzt4dTQTgNYLEiPyZoJhy3WY6pInMCJLyybaUA7lPMcgyfIwTerp7QLPJFoMfon7+bN5zsHeFoZw8HtT0c1fYAgGGjHi"
    "NGPYYNegzph9FxvxttvV1o6+2C9l4Xuvt7INBZX+Xt5iA8Xv7aySs2S4D4lzNXUY4W4OudNjMKXzcvxGrCEKNZhujApXB1"
    "YBNV7h8ZRE1bE6paG1Dd1oiu+7MWyh/gIKSzJAEzAsT9V0YECDk/0yPf09kdKctWIDU8CQEePjPSZltvF76oL8X5hlLcG5"
    "zxBb5uwnEprMwBEwKMOXwXZsrmc4QgcUks0qOSEatZBkJmJ6JNKUWVtgFnb5SgtLlqJs3EbZ6na1g4hla/uYTsTA9BoEUz"
    "4e1zhGD10gRkrtiAQA9fm/LS2nq7kFtWgEtN5TNFhOscR1KtnSJaRYDonGfsVILhH3LP8wkhSA6Nw46kzfB3t+39IR193T"
    "h29RRKblaCyk0EgiJ1h99Ga4JFKmvaVwn610GJrMIPcPfB7kczEatZZvF3+4YH0NytRUefDu29OnTc70bfUP9XXv+IUQ8A"
    "cFB/PStwd3KFv5s3Ajx84O/ugxBvDdwcp+7T+rt74/kNu7A+chU+PH8cHX3dMtogpBr9Ol8H8IsZ1wBjsf08uX6biufxZM"
    "IGbEtIg4rnp/QdvdGA8pZa1LQ1oaatER193VaPQkII/N29ER0YhujApUgIjoS9emqLmCazGSfLz+FEeQFMZrN8ioBy2yr2"
    "H8+fMQKMreqVQ6aFHV83Lzy/YRdCfYImvdcsCKhsqUNxYxmu3b4Bvckgq9a1V9lh+eIopIStQFxwBHiOm/Q7N3WtOHjmI+"
    "j6e+TqVo8gIKHqwIkW2QmQmJWlNvp1FkKmJd2kkFhkrfsunOwcJh3tZ25cxGeVX6B3aHb2Wno4uWFL3FpsjHpkUq0wZBjB"
    "+4V/xdVbVTL5Sbig6vBbb6k/wFvakPcTmhwCsksOD39n8hN4ds2TUPOqCQV/svwcDhYcQdntmq/s+GxgxKhHVWsDztZegt"
    "FkQqhvMFSc+CtV8yqsXhoPO5UaNW2NcuwBCza7DNKuorrPZdMAYzH+62C8k0fF88ha912sCVs+4X0lNytx5OJJ9Az22eQM"
    "wMvFA99fvRXJoXET3neh8RreL/yrHH6BgaPm2PL9+Q1yaADinxr5JwDhTG2q2g4/37QbSSGxkvfo+nvwzpmPkF/xOYZncc"
    "RPhmHDCC7frERdRzMiA0LhbO8oPlQ9AxDqE4yrt6thFpiSgBcIF9FVVHeEOQEe3pvxDID/ZC38l57IQlTgUsl7Lt+sxFun"
    "/gjtvU7MFej6e3C+oRR+bl7QLPITvcfP3RsxmjBcbCpnSgICLPVLjazqLKqrYUaAiBczXFU8ycfokWpmav+Fx36AqIBQCe"
    "/ejEPFJ/CXy5/BYJp7B3CNZhMu37qOvuEBxAWFgyPjZwuezu4I8dbgEuugEUGKx+qID+4W1xmYECAwPXIfAbawdPh+vP57"
    "SFoSK+novXnqQ5TcrMBcxy1dKxo672BVyMOi8Qw/d2/4unqi7HY1S8fQjVcR0lVUV2A1ASJf2u6l4uifWDp+O5OfwIbo1a"
    "LX7g8P4I2/vY+GzmbMF+j6e3C9tR4rQ2Jhrxr/Gh/yCoBapUaVtoGhEkDCopTo97vP1w5POBgne5Babf4ZGB7XSgqJxRPx"
    "60Sv9Y8M4rW836O5W4v5hlvdrXj1xHvoHxkUvb41fj2SlsSwbNJFrRJ+apUGSPzlM+4CL/wJgAOLHvm6eeEXW34kOs/XGw"
    "14428foOVeB+YrBvRDqNE2ISVsuag5iAuOxKWmCgwZhllpgfglaaG/1xY26qelAYxq/R4wOqWr4nk8v2GXaITPZDbj7dOH"
    "cKu7FfMdt7pb8fbpQ6Kev5OdA57fuGvKax9TgMeIYLdnWhogMXurkwDyF4AwUf/bV2zCmrAE0WuHLpyYFw6fJT5B/8gQlj"
    "8UJTozECjFjfabjFqj8UFpy37XXlhvtEgDmKjqaYAw2WMV4O6DbQlpkvP8szcuYaHh7I1LuHLruui1jIR0hvseiI9JUD1l"
    "sQkYS8tiffOEYPejmaJqTdffg//94mP5N07YICil+EPRMej674mayx+kbGe51e1ZiwgQl/1UEEZz8liN5NA4yc0cfyg6hk"
    "H9MBYqBvXD+EPRMdFrsUHLsCqEzS47Crox/uWtmikTgJrNu8BgvyBHCHYkbRa9VnKzEtXaRix0VGsbUHKzUvTajpWbwbHR"
    "AkTgVLumSgACAibqf/XSBFFbpjcacOTiSSgYxdFL+dCLhLsD3H2QvDSeldHZLTaoxxEgIScznkUePo4QZK4QtyKfVhbZ7J"
    "LubODuQC8+rSgUvZa5fAMTLUCA6ISczPhJCWA24zEWPypxSazo1m290YC/V51XpP4ATlWfh944fu1Gs8gPiUtimbQhmIRN"
    "kxJgLP2q1UiPShb9/MyNixjUDykSfwADI0MokJgOp0WuYjQjRNqEBEjMylJjNPeuVfB0dhf1/M2CgM8qv1CkLYFPK4tgFg"
    "SRGUE4Fjm7sWBA6piMxQmg9+lcCQYLPynLVojOYStb6mZtA+dcQO/QfVS21In6UylhK1g04Wzw0yVJEoATURHTwdrwRNHP"
    "ixvLFClPgguN10Q/T41IYmQFhDRJAlBi/REvXzcvSefv2u0bioQnQdntGlFnMNDDF75uXtZPBoF1kgQYK7ZgFWI1YaKfl7"
    "fUyn5oYz5Abxo93SSGmMAwJtNBUQJEvJjhCgaVNmIkwr41bU2KdKcIqXcVowlj8figMVl/mwBqNSKsfTJHCKIldvjWtClh"
    "36nixgQEYBEUsrPnwscRgPDWE8Db1VM0LUvf8IC8p2TnGdr7dLg/PDDuc1cHZ3i7ejJogUaMIwBHuUhrH6tZJJ60oblbuy"
    "CXfKctHkpxS2JfJJPEGIRGjiOAAMHqEz9Snevo0ylStRBSGlPDgABEICImYLSuniwEaO9VCGA5AcTfGYtEWIR8LetvTgOt"
    "PvXj7ya+janjvmL/p+MHiBLA3XoCUELHzwIoAwI4SRyG7BvqVyRqIe4PDVj0ji1jAFxFTID1yR0d7exFP7flE722Cql35q"
    "C2Z/F4F1lMgFTnRhQCWAypd+bIhgCuYgSwXgMoBGCoAUbk1ACiBFCwAPFNAgzYuN1aUHBUO8ipTfvFCGC1qz6iEIAZpN7Z"
    "sFwEoCw0gEFWx2WBaQBZ/akBsWmg1RpgSOKUj7uTqyJRC+Hm5GLRO7YIRCYTIBXxk4oQKpCGVMSvncG6CqFEzARQq/OYtv"
    "V2if+YGSrkMJ/gL0UABusqlH4t66+Xg8HVy0UAf3eFAJYTQFxraiXesUUE4Gj9OAIIRKi19sHae+KdW+KtmbWqHnMRhBCE"
    "eGssGmSWMYDUjjcBZtRZ+9zu/h7RJEjuji42X+jB1uy/WI2C/pFBdDPJOE7qxhHAaLSeAAKlkhsaowPDFMlOEVKZU6u1jU"
    "zK0Zh59XgC1P06rx+A1fnZqiVy3UVPkA5WwdTeFaN8Cq01Of83IDYNBAWqrX16lUQnE4IjRZMkKvg27FV2SAiOlHi31ieS"
    "pMC3cgh/+2AIRZG1DXTdvyvqqNirRyttKJgYKxZHixafaOvtYlJxhACFkgQQKM6x+BFf1JeKfs7ogOO8hlTNhKK6q0yeT8"
    "GdkySAvc7vCoBBaxspbigT3QYeFxwBDyc3RcoS8HByQ1xwhKhzzehg7aBdp89VSQKM1Zux+gB/z2CfqL3iOQ5b4tYqkpbA"
    "43GpokWoqlrrGZWopUUP1hTixqsIwsQMnL1RIvr5xqhH4GzvpEj7Abg4OGFDlHgG9XO1l9k0ImLixxGA53GaRVulzVWSzu"
    "B3Yh9VJP4ANsc8Kur8ae91orSZTaUxTsX9Y1IClOfkVjw4VZgOBEqRW1Ygqeo8nd0VqY/By8UDj0uk0M+9VsCqFnF1eU5u"
    "xaQEAEBBcZhFi5eaykWPONmr7bDrkW2K5Mfw/dVbYa9Sj/u8vU+HkiY2SbQpyOHRMMDkBADh+SNiN09HCxy7ekr0WnJonG"
    "QugYWEGM0yyTJzx66cYjX6KSeYRCuJiRKgct8nrQAKWLRccrNSMoL1XOrTkqXVFgKc7R3xXOoO0WtVrQ24LJFN3FIQkDMV"
    "B/K1UyYAABBCmJgBSikOnc8VLZLo4+qJH619ekEuFRNC8FzqDvi4ji+/bDKb8WHxcZZH6iVlKUkAFTF9DFAmx3rb+3Q4WS"
    "4+u1wVGod0ienPfEZ61GqslMgGnld+lmFCDapTcaZPpK5KVgxpL6w3+qVGqEAIk7TxDV3NiAuOFE14GBcUjobOO3JW17Y5"
    "u78nfadoLcEmXQs+KPwrK9sPArL/2qsnz1msAQDAkTf+DkAvi46YzGYcPPMRhgzjjzzxHI8XHtuNEO+geS/8UJ8gvPDYbv"
    "AiRaYH9cN498wRljWFex04w3sT3TBhdSJtYaPed32EMwFZx6I3Q4ZhtPfpsFokBbqK57EyJBZlzTUYmKe5hAM8fPCrrT+W"
    "POL93tmjaOy6w6w9Cvy67NX8UxMGhyZ7iNHI/xYMFoi+xNVbVfibRGp0Vwdn7H1yz7zUBCHeQdibsUc0iRYA5Fd8jqvN1S"
    "ybHDCauHcmu2nS+mTd52uHfddFuhKAWfy2pq0Rfu7eCPYMGB8kUtkhJWw5mnQt88YniNEswy8ff05y5Bc3lOFwcS7L0rGg"
    "wNs1B3JPWk0AAFi0OuKySkV2g1HxaArg2p0bCPUJhp/IZlEVz2NNWAL6R4bmdBVRQgg2RD+CPek7oRaJ9AGjCbTfLTgKgQ"
    "osm9aaebvv6T6vYVM8+m5xncF3fUQLAXmGVQ8FSnH1djViNGGi6wIc4bD8oSgEe/qjStsAo9k054I8/5K2E0/ErxP19gGg"
    "ofM23jr1R/a/jeJHVa9+Uj6VW6dcorKrsO6G/7qoNQCY7e40C2ZcbCpHiLdGVBMAoxUzVi9NQOu9zjljEmI0y/Af3/khlv"
    "ktlrynsqUOb536o2hiaCu16+nr+0+8PNX7LapR6p8WVQJKf2zp9yYjQcmtSvi6eYn6BF+OprXhidAs8kNT1x0MG0ZsUvBe"
    "Lh54LnUHdiY/PmGIu7ihDO8WHJVDqxl4at7aUVR/VxYCdBbW3vVdH2HHalr4TXNQ2lwNtUqNcP8lkvcFLfJDetRqqDkVWu"
    "61w2Ay2oTgXRycsC0+DXs2fB+LvQInvDe/4nMcLs5lbfO/HP0HKvef/NiS71g8koMj1p0XXAY3Aghm3HlUaRtwp6cdccER"
    "ohXGAUDF8YgKDMWm6DVwcXBCS0/HrOUg8nByw1OJm7An7Z8QG7QMKo6fIAYygt8VHMHp6guQI2kuIbig7vT7YXtpqUXMmt"
    "YqTHT21odUAl8OYJEcL9bH1RM/2fjPCPWZPB5gFgRUttThQuO10WILMtcksFfZYcXiaKwJW4644AjRPXwP4qauFQfPfCSn"
    "D9MjCEioOnCixWLiTLfFuL1PbgNFnly/SMXzyEhIR0ZC+pTLqeuNo8UWatqacKOtCe19OqtX1AghCHD3QVTgUkQHLh094K"
    "Ke2gEXk9mMvPKzyCs/yzK8O76PlNtWsf94/rS+a03DcXsz3gQl/y7niAtw98HuRzMl6w9PhPvDA7jVrUVHXzc6+nSjadiH"
    "BjBs1GPEqP8qFZuj2gEOans4qu3h5uSCAHcf+Lv7wN/dGyHeGtGDmpOhqrUBHxYfn4k0+W9WvnbiF9MmjzUtJ2ZlqY3+nW"
    "dAra81NNkoTA6Nw46kzTZ/yri9T4djV07h8q3r8qfIJyhSd/htfHCr94wRAAASsjM9BIEWAXhY7pfLEYLkpfHYvmIjm7z5"
    "LENv9zqRe60AJU0VzJZyJ/GaKzmerCvfl9trHYcYYHlORqDZTC4AWDwTL5sjBIlLYpEWuQoPB4XP2o4igVJUtdbjXO1llD"
    "ZXzYzgR9HM8zTlWk5em/VKhBHis7eHU0EoBjCjOnqRsxtSwlYgNSJpxrRCW28XiuquorixjNGJHYvQTTgupWLf8XoWD2M6"
    "dBJe2bZSAHcWDPIOTwe+bl6ICQxDjGb0T2rp1VL0jwyiWtuIKm0DqrWNsxmSHuAgpJe/dvIKOzeCMcZI8OlMawIxM+Ht6o"
    "lAD19oPHwR4OGDAHcfONk7fuXxf5mNc3RGMDozGNKPblpp79VB29uFtt4udPf3zKR6lxz5gkC3VB3Iu8ryobIYzzFzcHqm"
    "fIIFgGbCcZtZqf1vDRQ5elux73g9z9M1AK4rsrPe2+d5miKH8GUjAABcy8lr4ziSCmJ91pEFC4IijifrWHj7UuDl7H9HYe"
    "2IV1rcUQ4mJ4CsUSRqEd5Ud/rtvvb2kSF5OTZDGFs7+BCApyLbCdFDKLd7urF9myUA8NUq4p8BPKLIWUQYBBfMZuyczqqe"
    "TZqAB6ErrO8Lilx32OwySMkoCXhF7AAAAwUOqDv9fljxP0fvzaybMUuIz94eLgjCQQI8trCdfJzmqfn58v35DbPR/mwfyy"
    "UP783YQSj5DQDNApO9FhT/Vrn/xMcAZi3KNOsquKuwrsZjdcQHvIoQAiwHMN/TiQ5Q4G2Dnu6seSOvfLY7Y1MH8yNf2u6l"
    "Vgk/JcBPAXjMM8H3UuAdo4l7p/aN43dtpVM2mZkhOXuL24hgt4eCvgCQOV5tguooJW858Ybfl+z77L6t9c6mU3MkZm91Mg"
    "mqpwA8S0E32np/vyl1AnIGwGEVZ/qkdF++zR53njO5WeJf3qoRONUugO4mQLSNdrMalB4iVDgqlZNHIQCDPifkZMYLJmET"
    "CNIAkgrAeZb6MgjQIlCcMxP+dPVrxytn06NfKAT4tpnIylIb/HRJhArplCB1TDvIlWCglQI1BCik4M7ZdfpctWZDpkIAmR"
    "DxYoarnT0XDtAIEBpJBBJOCPGkhLqCwhWjO5Zc8fVx9/6xvwEQ9BNK+imlPZSj9aCklvDmWhMc679ZaUOBAgUK5j7+H5l9"
    "oYcIZE5zAAAAAElFTkSuQmCC";

constexpr std::array<const char*, 3> kLangs = {"zh-CN", "zh-TW", "en"};
constexpr std::array<const char*, 3> kIntros = {
    "本文件由开发服务提供，仅用于测试。", "本文件由開發服務提供，僅供測試。",
    "This document is served by the development service for testing only."};
constexpr std::array<const char*, 3> kBodies = {
    "<h2>一、总则</h2><p>使用本服务即表示您同意本文件的条款。</p><h2>二、数据</"
    "h2><p>我们只保存提供服务所需的数据。</p>",
    "<h2>一、總則</h2><p>使用本服務即表示您同意本文件的條款。</p><h2>二、資料</"
    "h2><p>我們只保存提供服務所需的資料。</p>",
    "<h2>1. General</h2><p>By using the service you accept these terms.</p><h2>2. Data</h2><p>We "
    "keep only "
    "the data needed to provide the service.</p>"};

}  // namespace

PageHandlers::PageHandlers(const HandlerEnv& env) : appKey_(env.config.appKey), seed_(env.seed) {}

void PageHandlers::registerRoutes(RouteTable& r) {
  r.page("/", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(
        200, "Velmora development service",
        "<p>The signed JSON interface lives under /api/. See devservice/README.md.</p>");
  });
  r.pagesUnder("/api/agreement/", [this](const WebCtx& w) -> std::optional<HttpResponse> {
    // <document>/<app key>, nothing more
    const auto slash = w.rest.find('/');
    if (slash == std::string_view::npos || w.rest.find('/', slash + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    return agreementPage(std::string(w.rest.substr(0, slash)),
                         std::string(w.rest.substr(slash + 1)));
  });
  r.page("/api/redirect/quick-start", [](const WebCtx&) -> std::optional<HttpResponse> {
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", "/docs/quick-start");
    res.body = "see /docs/quick-start\n";
    return res;
  });
  // A chain of redirects ending at the quick-start guide: /dev/redirect/3 -> 2 -> 1 -> 0 -> guide.
  // Long chains let a client's redirect limit be seen against a real server.
  r.pagesUnder("/dev/redirect/", [](const WebCtx& w) -> std::optional<HttpResponse> {
    if (w.rest.empty() || w.rest.size() > 2 ||
        w.rest.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const int hops = std::stoi(std::string(w.rest));
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", hops == 0 ? std::string("/docs/quick-start")
                                                   : "/dev/redirect/" + std::to_string(hops - 1));
    return res;
  });
  r.page("/docs/quick-start", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(
        200, "Quick start",
        "<ol><li>Accept the agreements.</li><li>Sign in or continue as a guest.</li>"
        "<li>Pick a line, or leave it on Smart location.</li><li>Press connect.</li></ol>");
  });
  r.page("/dev/assets/float-ball.png", [](const WebCtx&) -> std::optional<HttpResponse> {
    HttpResponse res;
    res.contentType = "image/png";
    res.body = crypto::base64Decode(kFloatBallPng).value_or("");
    return res;
  });
  r.page("/dev/campaign", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(200, "Campaign", "<p>A campaign page of the development service.</p>");
  });
  r.page("/dev/download", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(200, "Download", "<p>Development builds are not distributed here.</p>");
  });
}

HttpResponse PageHandlers::agreementPage(const std::string& doc, const std::string& appKey) {
  const SeedDocument* d = seed_.document(doc);
  if (d == nullptr || !crypto::constantTimeEqual(appKey, appKey_)) {
    return htmlPage(404, "Not found", "<p>No such document.</p>");
  }
  auto title = [&](const char* lang) { return htmlEscape(d->titles.at(lang)); };
  std::string body =
      "<!doctype html>\n<html lang=\"zh-CN\" data-orvik-public=\"1\" data-theme=\"light\">"
      "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>" +
      title(kLangs[0]) +
      "</title>"
      "<style>body{font-family:sans-serif;max-width:48em;margin:auto;padding:1em}"
      "[data-theme=dark] body{background:#111;color:#eee}</style></head><body>"
      "<header data-orvik-cover><h1>" +
      title(kLangs[0]) + "</h1><p class=\"intro\">" + kIntros[0] + "</p><nav class=\"language\">";
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += std::string("<a href=\"#") + kLangs[i] + "\">" + kLangs[i] + "</a> ";
  }
  body += "</nav></header><main>";
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += "<article data-orvik-document=\"" + htmlEscape(d->name) + "\" id=\"" + kLangs[i] +
            "\" lang=\"" + kLangs[i] + "\" data-document-title=\"" + title(kLangs[i]) +
            "\" data-document-intro=\"" + kIntros[i] + "\"" + (i == 0 ? "" : " hidden") + "><h1>" +
            title(kLangs[i]) + "</h1>" + kBodies[i] + "</article>";
  }
  body += "</main></body></html>\n";
  HttpResponse res;
  res.contentType = "text/html; charset=utf-8";
  res.body = std::move(body);
  return res;
}

}  // namespace velmora::devservice
