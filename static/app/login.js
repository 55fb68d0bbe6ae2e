// The login page: the credentials are tried on the API, then kept in this browser's
// local storage for the dashboard.
import { encodeToken, keepLogin } from './api.js';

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
    keepLogin(token);
    // Back to the page that sent here, on this server only.
    const next = new URLSearchParams(location.search).get('next');
    location.replace(next && /^\/(?![\/\\])/.test(next) ? next : '/');
  } else if (response.status === 429) {
    const wait = response.headers.get('Retry-After') || '60';
    errorMsg.textContent = '登录失败次数过多，请 ' + wait + ' 秒后再试';
  } else {
    errorMsg.textContent = '用户名或密码错误';
  }
});
