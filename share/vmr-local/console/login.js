// The sign-in page: says why the browser was sent here, when it was a failed attempt.
const problems = {
  code: 'That sign-in link has been used already or is not valid. Sign in with the personal token, or restart vmr-local for a new link.',
  token: 'That is not the personal token of this vmr-local.',
  expired: 'Your session has ended. Sign in again.',
};

const reason = new URLSearchParams(location.search).get('error');
const box = document.getElementById('problem');
if (reason && Object.hasOwn(problems, reason)) {
  box.textContent = problems[reason];
  box.hidden = false;
}
document.getElementById('token').focus();
