// @vitest-environment jsdom
import { expect, it } from 'vitest';
import { loginFailureText } from './LoginScreen';

it.each([
  [new TypeError('Failed to fetch'), '无法连接服务器，请检查地址是否正确。'],
  [new Error('NetworkError when attempting to fetch resource.'), '无法连接服务器，请检查地址是否正确。'],
  [new TypeError('Load failed'), '无法连接服务器，请检查地址是否正确。'],
  [new Error('用户名或密码错误'), '用户名或密码错误'],
  [new Error('登录已过期，请重新登录'), '登录已过期，请重新登录'],
  [new Error(''), '登录失败'],
  [undefined, '登录失败'],
])('a log-in failure %s reads %j', (error, text) => {
  expect(loginFailureText(error)).toBe(text);
});
