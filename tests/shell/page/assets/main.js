// The bare page: shows the product name and calls native commands through the bridge.
const bridge = window.__TESSALINE__;
const status = document.getElementById("status");
const result = document.getElementById("result");

function show(value) {
  if (value instanceof ArrayBuffer) return `ArrayBuffer(${value.byteLength})`;
  return JSON.stringify(value, null, 2);
}

if (!bridge) {
  status.textContent = "The command bridge is not available.";
} else {
  bridge.invoke("get_platform").then(
    (platform) => (status.textContent = `Native side ready (${platform}).`),
    (error) => (status.textContent = `Native side error: ${show(error)}`),
  );
  document.getElementById("call").addEventListener("submit", async (event) => {
    event.preventDefault();
    const cmd = document.getElementById("cmd").value.trim();
    let args;
    try {
      args = JSON.parse(document.getElementById("args").value || "{}");
    } catch (e) {
      result.textContent = `Arguments are not JSON: ${e.message}`;
      return;
    }
    try {
      result.textContent = show(await bridge.invoke(cmd, args));
    } catch (error) {
      result.textContent = `Error: ${show(error)}`;
    }
  });
}
