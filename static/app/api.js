// Requests to the server's API with the login kept in this browser.

let token = localStorage.getItem('authToken');

// The Basic credentials of a login, sent as UTF-8 so that names and passwords
// outside ASCII match the configuration.
export function encodeToken(username, password) {
  const bytes = new TextEncoder().encode(username + ':' + password);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

// Keeps a login in this browser for the pages that follow.
export function keepLogin(newToken) {
  token = newToken;
  localStorage.setItem('authToken', newToken);
}

export function loggedIn() {
  return token !== null;
}

// The login page, which comes back to this address (the wall screen's, say) once
// logged in.
export function goToLogin() {
  const here = location.pathname + location.search;
  location.replace(here === '/' ? '/login' : '/login?next=' + encodeURIComponent(here));
}

export function logout() {
  localStorage.removeItem('authToken');
  goToLogin();
}

// fetch with the login; a refused login goes back to the login page.
export async function fetchWithAuth(url, options = {}) {
  const headers = new Headers(options.headers || {});
  headers.set('Authorization', 'Basic ' + token);
  const response = await fetch(url, { ...options, headers });
  if (response.status === 401) {
    logout();
    throw new Error('Unauthorized');
  }
  return response;
}

export async function getJson(url) {
  const response = await fetchWithAuth(url);
  return response.json();
}

// A JSON body sent with PUT; the answer as it came.
export function putJson(url, body) {
  return fetchWithAuth(url, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// The server's refusal as the user should read it: its error object ({error, field}),
// else the status.
export async function refusalOf(response) {
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string' && body.error !== '') {
      return { text: body.error, field: typeof body.field === 'string' ? body.field : null };
    }
  } catch (err) {
    // not JSON: fall back to the status below
  }
  return { text: '请求失败 (HTTP ' + response.status + ')', field: null };
}

export function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}
