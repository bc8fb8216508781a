/*
 * Fills a database with a synthetic client base, drawing all its randomness from one seeded
 * generator, so an added or removed draw shifts the values that come after it. Clients go in
 * first, some of them as altered copies of earlier people, then devices that each pick an owner,
 * then orders that pick a device and take over its owner. Later steps refer to rows by ids counted
 * from 1, so the three tables must be filled in this order. Everything is written in one
 * transaction.
 */
#include "generate.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace zv::bench {
namespace {

constexpr std::array FIRST_NAMES = {"Ana", "Maria", "José", "João", "Antônio", "Francisco", "Carlos", "Paulo",
                                    "Pedro", "Lucas", "Luiz", "Marcos", "Luís", "Gabriel", "Rafael", "Daniel",
                                    "Márcia", "Juliana", "Fernanda", "Patrícia", "Aline", "Sandra", "Camila",
                                    "Érica", "Ângela", "Otávio", "Cláudio", "Bruna", "Letícia", "Vitória"};
constexpr std::array SURNAMES = {"Silva", "Santos", "Oliveira", "Souza", "Rodrigues", "Ferreira", "Alves",
                                 "Pereira", "Lima", "Gomes", "Costa", "Ribeiro", "Martins", "Carvalho",
                                 "Araújo", "Melo", "Barbosa", "Cardoso", "Conceição", "Simões", "Assunção"};
constexpr std::array BRANDS = {"Samsung", "Apple", "Motorola", "Xiaomi", "LG", "Asus", "Realme"};
// Paired with BRANDS by position: one index picks both, so the two arrays must keep the same
// length and order.
constexpr std::array MODELS = {"A12", "iPhone 11", "G8 Power", "Redmi Note 10", "K62", "Zenfone 8", "C55"};
// The repeated entry is a weight: three slots in ten make about 30% of the orders "Entregue".
constexpr std::array STATUSES = {"Recebido", "Em Análise", "Aguardando Aprovação", "Aguardando Peça",
                                 "Em Reparo", "Pronto p/ Retirada", "Entregue", "Entregue", "Entregue", "Cancelado"};

struct Person {
  std::string name;
  std::string phone_digits;  // 11 digits: area code + 9-digit mobile
  std::string cpf_digits;    // 11 digits or empty
};

std::string digits(std::mt19937& rng, int count) {
  std::uniform_int_distribution<int> d(0, 9);
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + d(rng));
  return text;
}

// The ways a counter clerk types a phone: formatted, spaced or bare.
std::string typed_phone(const std::string& d, int style) {
  // For 48987654321 the styles give "(48) 98765-4321", "48 98765-4321", "48987654321" and "48
  // 987654321".
  switch (style % 4) {
    case 0: return "(" + d.substr(0, 2) + ") " + d.substr(2, 5) + "-" + d.substr(7);
    case 1: return d.substr(0, 2) + " " + d.substr(2, 5) + "-" + d.substr(7);
    case 2: return d;
    default: return d.substr(0, 2) + " " + d.substr(2);
  }
}

// An even style turns 12345678901 into "123.456.789-01". The empty check must come first, since
// substr throws when its start lies past the end.
std::string typed_cpf(const std::string& d, int style) {
  if (d.empty()) return "";
  if (style % 2 == 0) return d.substr(0, 3) + "." + d.substr(3, 3) + "." + d.substr(6, 3) + "-" + d.substr(9);
  return d;
}

std::string timestamp(std::mt19937& rng) {
  // Days stop at 28 so that every month gets a valid date.
  std::uniform_int_distribution<int> year(2023, 2026), month(1, 12), day(1, 28), hour(8, 18), minute(0, 59);
  char text[32];
  // Minutes and seconds share the 0 to 59 range, so a second draw from the same distribution
  // supplies the seconds.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year(rng), month(rng), day(rng), hour(rng),
                minute(rng), minute(rng));
  return text;
}

}  // namespace

void generate_client_base(SQLite::Database& db, const ClientBaseSize& size) {
  std::mt19937 rng(size.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> style(0, 7);
  SQLite::Transaction transaction(db);

  std::vector<Person> people;
  SQLite::Statement client(db,
                           "INSERT INTO clients (name, phone, cpf, email, address, notes, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (int64_t i = 0; i < size.clients; ++i) {
    Person person;
    // The first row is always a new person, which also keeps people.size() - 1 below from wrapping
    // around.
    bool repeat = !people.empty() && chance(rng) < size.shared_fraction;
    if (repeat) {
      // A copy is altered and never added to people, so every repeat derives from an original
      // person, not from another repeat.
      person = people[std::uniform_int_distribution<size_t>(0, people.size() - 1)(rng)];
      // A repeat shares the phone or the document, not always both; sometimes with a new phone.
      if (chance(rng) < 0.3 && !person.cpf_digits.empty()) person.phone_digits = "11" + digits(rng, 9);
      else if (chance(rng) < 0.3) person.cpf_digits.clear();
      // In the default C locale toupper leaves the bytes of accented UTF-8 letters alone, so
      // "José" becomes "JOSé".
      if (chance(rng) < 0.2) person.name = "";
      else if (chance(rng) < 0.2) for (char& c : person.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      person.name = std::string(FIRST_NAMES[rng() % FIRST_NAMES.size()]) + " " + SURNAMES[rng() % SURNAMES.size()] +
                    (chance(rng) < 0.5 ? std::string(" ") + SURNAMES[rng() % SURNAMES.size()] : "");
      // 11 + 0..88 stays at two digits, so area code, 9 and eight digits always add up to the 11
      // that typed_phone slices.
      person.phone_digits = std::to_string(11 + rng() % 89) + "9" + digits(rng, 8);
      if (chance(rng) < 0.6) person.cpf_digits = digits(rng, 11);
      people.push_back(person);
    }
    const std::string email = chance(rng) < 0.4 ? "cliente" + std::to_string(i) + "@exemplo.com.br" : "";
    const std::string address = chance(rng) < 0.5 ? "Rua " + std::string(SURNAMES[rng() % SURNAMES.size()]) + ", " +
                                                         std::to_string(rng() % 2000)
                                                   : "";
    client.bind(1, person.name);
    client.bind(2, typed_phone(person.phone_digits, style(rng)));
    client.bind(3, typed_cpf(person.cpf_digits, style(rng)));
    client.bind(4, email);
    client.bind(5, address);
    client.bind(6, chance(rng) < 0.1 ? "Cliente antigo" : "");
    client.bind(7, timestamp(rng));
    client.exec();
    client.reset();
  }

  // Assumes the clients just inserted have ids 1 to size.clients, as in a table that was empty;
  // size.clients must be at least 1.
  std::uniform_int_distribution<int64_t> any_client(1, size.clients);
  // Indexed by device id, which starts at 1, hence the extra slot; slot 0 stays unused.
  std::vector<int64_t> device_owner(static_cast<size_t>(size.devices) + 1);
  SQLite::Statement device(db,
                           "INSERT INTO devices (client_id, device_type, brand, model, imei, color, created_at) "
                           "VALUES (?, 'Celular', ?, ?, ?, 'Preto', ?)");
  for (int64_t i = 1; i <= size.devices; ++i) {
    const int64_t owner = any_client(rng);
    device_owner[static_cast<size_t>(i)] = owner;
    const size_t kind = rng() % BRANDS.size();
    device.bind(1, owner);
    device.bind(2, BRANDS[kind]);
    device.bind(3, MODELS[kind]);
    device.bind(4, "35" + digits(rng, 13));
    device.bind(5, timestamp(rng));
    device.exec();
    device.reset();
  }

  std::uniform_int_distribution<int64_t> any_device(1, size.devices);
  SQLite::Statement order(db,
                          "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, "
                          "reported_issue, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'Tela quebrada', ?, ?)");
  for (int64_t i = 1; i <= size.orders; ++i) {
    const int64_t dev = any_device(rng);
    const std::string created = timestamp(rng);
    order.bind(1, int64_t{124} + i);
    // The client comes from the device's owner rather than a new draw, so an order never pairs a
    // client with someone else's device.
    order.bind(2, device_owner[static_cast<size_t>(dev)]);
    order.bind(3, dev);
    order.bind(4, STATUSES[rng() % STATUSES.size()]);
    order.bind(5, static_cast<double>(50 + rng() % 900));
    order.bind(6, created);
    order.bind(7, created);
    order.exec();
    order.reset();
  }
  // Without this commit, for instance after an exception, the transaction's destructor rolls all
  // the rows back.
  transaction.commit();
}

}  // namespace zv::bench
