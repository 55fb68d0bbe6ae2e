// The login page: the credentials are tried on the API, then kept in this browser's
// local storage for the dashboard.

// The credentials are sent as UTF-8, so names and passwords outside ASCII match the configuration.
function encodeToken(username, password) {
  const bytes = new TextEncoder().encode(username + ':' + password);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

document.getElementById('loginForm').addEventListener('submit', async (event) => {
  event.preventDefault();
  const username = document.getElementById('username').value.trim();
  const password = document.getElementById('password').value.trim();
  const token = encodeToken(username, password);
  const errorMsg = document.getElementById('errorMsg');
  let response;
  try {
    response = await fetch('/api/servers', { headers: { 'Authorization': 'Basic ' + token } });
  } catch (err) {
    errorMsg.textContent = '网络错误，请稍后重试';
    return;
  }
  if (response.ok) {
    localStorage.setItem('authToken', token);
    // Back to the page that sent here, on this server only.
    const next = new URLSearchParams(location.search).get('next');
    location.replace(next && /^\/(?![\/\\])/.test(next) ? next : '/');
  } else {
    errorMsg.textContent = '用户名或密码错误';
  }
});
