/*
 * Holds the two inline assets of the directory page: a style sheet and a script that handles
 * copy-path buttons. Both are raw string literals with static storage, so their bytes exist for
 * the whole run of the program and callers can embed them without copying. The style sheet
 * supplies the colours, layout and responsive rules for the markup the page writes. The script
 * works through delegated click handling, so it needs no per-element setup. Page markup reaches
 * both only through class names and the data-copy-path attribute.
 */
#include "zuza/browser/page_assets.h"

namespace orvex::zuza::browser {

// Every colour is a custom property on :root, and the prefers-color-scheme dark block overrides
// only those properties, so the rules below never change per scheme. The body draws a faint 40px
// grid from two crossed gradients. Tables use fixed widths for the kind, size and actions columns.
// Below 700px wide, the header, toolbar and search form stack vertically and buttons take the full
// width. Class names such as root, crumbs, badge, warning, external, detail, empty, note and
// search-title must match those the page emits.
const std::string_view kPageStyleSheet = R"css(:root{color-scheme:light dark;--bg:#fdf6e3;--grid:rgba(7,54,66,.035);--panel:#fffaf0;--panel-strong:#faf3da;--text:#073642;--muted:#586e75;--line:#ded7be;--line-soft:#e8e1c8;--accent:#1a6b63;--accent-hover:#13564f;--accent-contrast:#fffaf0;--accent-soft:#edf7f3;--warning:#7a5b00;--warning-line:#b58900;--warning-bg:rgba(181,137,0,.11);--external:#565ba9;--external-line:#6c71c4;--external-bg:rgba(108,113,196,.11);--shadow:0 18px 48px rgba(7,54,66,.08)}
@media (prefers-color-scheme:dark){:root{--bg:#17191c;--grid:rgba(147,161,161,.035);--panel:#1f2126;--panel-strong:#292b30;--text:#eef1f2;--muted:#b5bdc7;--line:#474b52;--line-soft:#34383e;--accent:#2aa198;--accent-hover:#42b8af;--accent-contrast:#001f1d;--accent-soft:#163b3a;--warning:#e0b94f;--warning-line:#91671c;--warning-bg:rgba(145,103,28,.2);--external:#b3b6f2;--external-line:#6c71c4;--external-bg:rgba(108,113,196,.2);--shadow:0 20px 55px rgba(0,0,0,.24)}}
*{box-sizing:border-box}
body{margin:0;background-color:var(--bg);background-image:linear-gradient(var(--grid) 1px,transparent 1px),linear-gradient(90deg,var(--grid) 1px,transparent 1px);background-size:40px 40px;color:var(--text);font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
main{max-width:1040px;margin:0 auto;padding:28px 20px 48px}
header{display:flex;align-items:flex-start;justify-content:space-between;gap:16px;margin-bottom:14px}
h1{display:flex;align-items:center;gap:10px;margin:0 0 8px;font:700 21px/1.2 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
h1::before{content:"";width:12px;height:12px;border-radius:3px;background:var(--accent);box-shadow:0 0 0 4px var(--accent-soft)}
.root{display:inline-block;max-width:100%;padding:2px 10px;border:1px solid var(--line);border-radius:999px;background:var(--panel-strong);color:var(--muted);font:12px/1.6 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere;word-break:break-all}
form{display:flex;gap:8px;margin:14px 0}
input{flex:1;min-width:0;padding:8px 12px;border:1px solid var(--line);border-radius:8px;background:var(--panel);color:var(--text);font:inherit}
input:focus{outline:2px solid var(--accent);outline-offset:1px}
button,.button{display:inline-block;padding:7px 14px;border:1px solid var(--accent);border-radius:8px;background:var(--accent);color:var(--accent-contrast);font-family:inherit;font-size:13px;font-weight:600;line-height:1.3;text-decoration:none;cursor:pointer;white-space:nowrap}
button:hover,.button:hover{background:var(--accent-hover);border-color:var(--accent-hover)}
.button.secondary,button.secondary{background:var(--panel);color:var(--accent);border-color:var(--line)}
.button.secondary:hover,button.secondary:hover{background:var(--accent-soft);border-color:var(--accent)}
div.actions{display:flex;flex-wrap:wrap;gap:6px}
div.actions .button,div.actions button{padding:3px 9px;font-size:12px}
.toolbar{display:flex;gap:8px;align-items:center}
.badge{display:inline-block;margin-left:8px;padding:0 7px;border:1px solid var(--warning-line);border-radius:999px;background:var(--warning-bg);color:var(--warning);font-size:11px;font-weight:600;vertical-align:middle}
.warning{margin:12px 0;padding:10px 14px;border:1px solid var(--warning-line);border-radius:10px;background:var(--warning-bg);color:var(--warning)}
.warning.external,.external{border-color:var(--external-line);background:var(--external-bg);color:var(--external)}
.crumbs{margin:8px 0;font:13px/1.6 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere}
.crumbs a{color:var(--accent);text-decoration:none}
.crumbs a:hover{text-decoration:underline}
.slash{margin:0 6px;color:var(--muted)}
section{margin:14px 0;border:1px solid var(--line);border-radius:12px;background:var(--panel);box-shadow:var(--shadow);overflow:hidden}
table{width:100%;border-collapse:collapse}
th{padding:9px 12px;border-bottom:1px solid var(--line);background:var(--panel-strong);color:var(--muted);font:600 11px/1.4 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;letter-spacing:.06em;text-align:left;text-transform:uppercase}
td{padding:8px 12px;border-bottom:1px solid var(--line-soft);vertical-align:top}
tr:last-child td{border-bottom:0}
td.kind{width:34px;text-align:center}
td.size{width:100px;color:var(--muted);font-variant-numeric:tabular-nums;white-space:nowrap}
td.actions{width:230px}
.name a{color:var(--text);font-weight:600;text-decoration:none}
.name a:hover{text-decoration:underline}
.detail{display:block;color:var(--muted);font:12px/1.5 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere}
.empty,.note{padding:14px 12px;color:var(--muted)}
.note{border-top:1px solid var(--line)}
.search-title{margin:24px 0 6px;font-size:15px}
@media (max-width:700px){header,.toolbar,form{flex-direction:column;align-items:stretch}button,.button{width:100%;text-align:center}}
)css";

// One listener on the document handles clicks for any element that has, or sits inside an element
// with, a data-copy-path attribute, including elements added later. The attribute value is written
// to the clipboard. The clicked element's text then becomes "Copied" and returns to "Copy path"
// after 1200 ms. When the clipboard API is absent or the write is rejected, the text becomes "Copy
// failed" and stays that way.
const std::string_view kPageScript = R"js(document.addEventListener("click",function(event){var target=event.target instanceof Element?event.target.closest("[data-copy-path]"):null;if(!target)return;var path=target.getAttribute("data-copy-path");var done=function(text){target.textContent=text;};if(!navigator.clipboard){done("Copy failed");return;}navigator.clipboard.writeText(path).then(function(){done("Copied");setTimeout(function(){done("Copy path");},1200);},function(){done("Copy failed");});});)js";

}  // namespace orvex::zuza::browser
