// A shop's schema and the client operations its storefront, account pages
// and back office send: fragments (nested, on unions and interfaces),
// variables with defaults, aliases, inline fragments on union members,
// @include and @skip, lists and input objects. The traffic benchmark draws
// its mix from `ShopOperations()` and measures growth on `GrowthQuery`.
//
// Every operation is valid for the schema (graphql-js validates each before
// the benchmark's peer measures it). Each request body's variables carry a
// run of `kStamp` digits that the benchmark overwrites per request, so that
// every request brings new variable values.
#ifndef QUORB_BENCH_SHOP_CORPUS_H_
#define QUORB_BENCH_SHOP_CORPUS_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::bench {

// Holds a GraphQL schema and assembles request texts for it from two static tables, one of
// fragments and one of operation templates. `ShopOperations` fills a template's placeholders for
// each variant, follows fragment spreads through the fragment table until no new name turns up,
// and appends the fragments' texts and variable definitions. `GrowthQuery` uses neither table and
// writes its fields out in a loop. A change to a type or field here has to be matched in the
// fragment texts, the templates, the variant extras and the growth query, which all name schema
// fields as plain text.
inline constexpr std::string_view kShopSchema = R"(interface Node { id: ID! }
interface Media { url: String! width: Int height: Int }
enum Currency { EUR USD GBP CHF }
enum OrderStatus { PENDING PAID SHIPPED DELIVERED CANCELLED }
enum SortOrder { RELEVANCE PRICE_ASC PRICE_DESC NEWEST RATING }
enum TextFormat { PLAIN HTML MARKDOWN }
input PriceRange { min: Float max: Float currency: Currency = EUR }
input ProductFilter { categoryId: ID brand: String price: PriceRange inStock: Boolean tags: [String!] }
input AddressInput { line1: String! line2: String city: String! postalCode: String! country: String! }
input CartLineInput { productId: ID! variantId: ID quantity: Int! }
type Money { amount: Float! currency: Currency! formatted: String }
type Image implements Media { url: String! width: Int height: Int alt: String }
type Video implements Media { url: String! width: Int height: Int durationSeconds: Int poster: Image }
union MediaItem = Image | Video
type Brand implements Node { id: ID! name: String! logo: Image
  products(first: Int, after: String): ProductConnection }
type Category implements Node { id: ID! name: String! slug: String! parent: Category children: [Category!]
  products(first: Int, after: String, filter: ProductFilter, sort: SortOrder): ProductConnection }
type VariantOption { name: String! value: String! }
type Variant implements Node { id: ID! sku: String! title: String price: Money! compareAt: Money
  inStock: Boolean! stock: Int options: [VariantOption!] image: Image }
type Review implements Node { id: ID! rating: Int! title: String body: String author: User
  createdAt: String! helpful: Int }
type Product implements Node { id: ID! name: String! slug: String! description(format: TextFormat = PLAIN): String
  brand: Brand category: Category price: Money! variants(first: Int): [Variant!] media(first: Int): [MediaItem!]
  rating: Float reviewCount: Int reviews(first: Int, after: String, minRating: Int): ReviewConnection
  related(first: Int): [Product!] tags: [String!] createdAt: String
  legacyPrice: Float @deprecated(reason: "use price") }
type Article implements Node { id: ID! title: String! excerpt: String body(format: TextFormat = HTML): String
  author: User publishedAt: String cover: Image }
union SearchResult = Product | Category | Brand | Article
type PageInfo { hasNextPage: Boolean! hasPreviousPage: Boolean! startCursor: String endCursor: String }
type ProductEdge { cursor: String! node: Product! }
type ProductConnection { edges: [ProductEdge!]! pageInfo: PageInfo! totalCount: Int }
type ReviewEdge { cursor: String! node: Review! }
type ReviewConnection { edges: [ReviewEdge!]! pageInfo: PageInfo! averageRating: Float }
type Address { id: ID! line1: String! line2: String city: String! postalCode: String! country: String! }
type ShipmentEvent { at: String! status: String! location: String }
type Shipment { carrier: String trackingNumber: String eta: String events: [ShipmentEvent!] }
type OrderLine { id: ID! product: Product variant: Variant quantity: Int! total: Money! }
type Order implements Node { id: ID! number: String! status: OrderStatus! placedAt: String! total: Money!
  lines: [OrderLine!]! shippingAddress: Address tracking: Shipment }
type OrderEdge { cursor: String! node: Order! }
type OrderConnection { edges: [OrderEdge!]! pageInfo: PageInfo! }
type User implements Node { id: ID! name: String email: String phone: String avatar(size: Int): Image
  orders(first: Int, after: String, status: OrderStatus): OrderConnection addresses: [Address!]
  wishlist(first: Int): [Product!] reviews(first: Int): [Review!] }
type CartLine { id: ID! product: Product! variant: Variant quantity: Int! total: Money! }
type Cart { id: ID! lines: [CartLine!]! subtotal: Money! shipping: Money total: Money! itemCount: Int! }
type Query {
  node(id: ID!): Node
  viewer: User
  product(id: ID, slug: String): Product
  products(first: Int, after: String, filter: ProductFilter, sort: SortOrder): ProductConnection
  category(slug: String!): Category
  categories(first: Int): [Category!]
  search(text: String!, first: Int, types: [String!]): [SearchResult!]
  cart(id: ID!): Cart
  order(id: ID!): Order
  article(id: ID!): Article
}
type Mutation {
  addToCart(cartId: ID!, line: CartLineInput!): Cart
  updateCartLine(cartId: ID!, lineId: ID!, quantity: Int!): Cart
  setShippingAddress(cartId: ID!, address: AddressInput!): Cart
  writeReview(productId: ID!, rating: Int!, title: String, body: String): Review
}
)";

// The digits that a request's variables carry and the benchmark rewrites.
inline constexpr std::string_view kStamp = "000000000";

// One operation of the corpus: its text, its name, and the request's
// "variables" member (with a run of kStamp digits in it).
struct ShopOperation {
  // The operation comes first and the definitions of the fragments it reaches follow, so the text
  // can be sent as a whole document.
  std::string query;
  // Equal to the operation name written inside `query`.
  std::string name;
  // A JSON object copied unchanged from the template, so the five variants of one kind start with
  // identical variables.
  std::string variables;
};

namespace internal {

// One row of the fragment table. The views point at string literals, which live as long as the
// program, so rows can be copied or referenced freely.
struct Fragment {
  // Has to equal the name inside `text`, because lookups and the selection of fragments compare
  // this field and never parse the text.
  std::string_view name;
  std::string_view text;
  // Direct spreads are enough, since `ShopOperations` follows the rest: ProductDetail does not
  // list MoneyFields but reaches it through ProductCard. A spread left out here can produce a
  // query that refers to an undefined fragment.
  std::vector<std::string_view> uses;       // fragments it spreads
  // Complete definitions with type and default, ready to be appended to the operation's own.
  // GraphQL declares variables on the operation, not on the fragment, so every operation that
  // reaches this fragment has to declare them.
  std::vector<std::string_view> variables;  // definitions of the variables it reads
};

// The table is built on the first call and shared by reference afterwards; initialization of a
// function-local static is thread-safe in C++.
inline const std::vector<Fragment>& Fragments() {
  // Row order is the order in which definitions appear in a query. Names have to be unique, since
  // a repeated row would be written out twice and GraphQL rejects duplicate fragment names.
  // Aliases inside the texts matter too: ProductDetail selects `gallery: media(first: 8)` because
  // ProductCard, which it spreads, already selects `media(first: 1)`, and one response key cannot
  // carry two different argument lists.
  static const std::vector<Fragment> fragments = {
      {"MoneyFields", "fragment MoneyFields on Money { amount currency formatted }", {}, {}},
      {"ImageFields", "fragment ImageFields on Image { url width height alt }", {}, {}},
      {"MediaFields",
       "fragment MediaFields on MediaItem {\n  __typename\n  ... on Image { ...ImageFields }\n"
       "  ... on Video { url width height durationSeconds poster { ...ImageFields } }\n}",
       {"ImageFields"},
       {}},
      {"PageInfoFields", "fragment PageInfoFields on PageInfo { hasNextPage hasPreviousPage startCursor endCursor }", {}, {}},
      {"VariantFields",
       "fragment VariantFields on Variant {\n  id sku title inStock stock\n  price { ...MoneyFields }\n"
       "  compareAt { ...MoneyFields }\n  options { name value }\n  image { ...ImageFields }\n}",
       {"MoneyFields", "ImageFields"},
       {}},
      {"ProductCard",
       "fragment ProductCard on Product {\n  id name slug rating reviewCount tags\n  price { ...MoneyFields }\n"
       "  brand { id name logo { url alt } }\n  category { id name slug }\n  media(first: 1) { ...MediaFields }\n}",
       {"MoneyFields", "MediaFields"},
       {}},
      {"ProductDetail",
       "fragment ProductDetail on Product {\n  ...ProductCard\n  description(format: HTML)\n  tags createdAt\n"
       "  category { id name slug parent { id name slug } }\n  variants(first: $variantCount) { ...VariantFields }\n"
       "  gallery: media(first: 8) { ...MediaFields }\n}",
       {"ProductCard", "VariantFields", "MediaFields"},
       {"$variantCount: Int = 10"}},
      {"ReviewFields",
       "fragment ReviewFields on Review {\n  id rating title body createdAt helpful\n"
       "  author { id name avatar(size: 48) { url } }\n}",
       {},
       {}},
      {"AddressFields", "fragment AddressFields on Address { id line1 line2 city postalCode country }", {}, {}},
      {"OrderSummary",
       "fragment OrderSummary on Order { id number status placedAt total { ...MoneyFields } }",
       {"MoneyFields"},
       {}},
      {"OrderDetail",
       "fragment OrderDetail on Order {\n  ...OrderSummary\n  lines {\n    id quantity\n    total { ...MoneyFields }\n"
       "    product { ...ProductCard }\n    variant { id sku title options { name value } }\n  }\n"
       "  shippingAddress { ...AddressFields }\n"
       "  tracking @include(if: $withTracking) { carrier trackingNumber eta events { at status location } }\n}",
       {"OrderSummary", "MoneyFields", "ProductCard", "AddressFields"},
       {"$withTracking: Boolean = false"}},
      {"CartFields",
       "fragment CartFields on Cart {\n  id itemCount\n  subtotal { ...MoneyFields }\n  shipping { ...MoneyFields }\n"
       "  total { ...MoneyFields }\n  lines {\n    id quantity\n    total { ...MoneyFields }\n"
       "    product { ...ProductCard }\n    variant { ...VariantFields }\n  }\n}",
       {"MoneyFields", "ProductCard", "VariantFields"},
       {}},
      {"SearchHit",
       "fragment SearchHit on SearchResult {\n  __typename\n  ... on Product { ...ProductCard }\n"
       "  ... on Category { id name slug parent { name } }\n  ... on Brand { id name logo { ...ImageFields } }\n"
       "  ... on Article { id title excerpt publishedAt cover { ...ImageFields } author { name } }\n}",
       {"ProductCard", "ImageFields"},
       {}},
      {"UserCard", "fragment UserCard on User { id name avatar(size: 96) { ...ImageFields } }", {"ImageFields"}, {}},
  };
  return fragments;
}

// Scans the table from the front, which is cheap for so few rows. An unknown name does not fail
// but yields the first row, MoneyFields, whose `uses` is empty, so a misspelled name adds nothing
// to the query.
inline const Fragment& FindFragment(std::string_view name) {
  for (const Fragment& f : Fragments()) {
    if (f.name == name) return f;
  }
  return Fragments().front();  // names below are all in the table
}

// One kind of operation: its type, its own variable definitions, the
// selection (with `%EXTRA%` where a variant adds fields, `%PAGE%` for a
// page size), the fragments it spreads directly and its variables' JSON.
struct Template {
  // The GraphQL keyword that opens the operation, `query` or `mutation`.
  std::string_view type;
  // Also the key by which `Extra` chooses its fields, so renaming ProductPage here means changing
  // the comparison there.
  std::string_view name;
  // Written without the surrounding parentheses, which `ShopOperations` adds. It should not be
  // empty, as GraphQL does not accept an empty pair of parentheses. Variables read only by
  // fragments stay out, because they are appended from the fragment table and would otherwise be
  // defined twice.
  std::string_view variable_definitions;
  // Each placeholder may occur once at most, since only the first occurrence is replaced. The
  // closing brace of the operation is added later, so the text has to end with a newline or with
  // %EXTRA%.
  std::string_view selection;
  // Only the spreads written in `selection` belong here; those that come in with a variant's extra
  // text are found by searching that text.
  std::vector<std::string_view> fragments;
  // Also gives values to variables that come from fragments, such as `variantCount` and
  // `withTracking`. The run of digits is typed by hand and has to stay equal to `kStamp`.
  std::string_view variables;
};

inline const std::vector<Template>& Templates() {
  // AccountOverview and HomeFeed declare only Int and Boolean variables, which cannot hold the run
  // of digits, so it sits in the extra keys `trace` and `session`. These are deliberately not
  // among the declared variables, because GraphQL validation rejects a variable that is declared
  // and never used.
  static const std::vector<Template> templates = {
      {"query", "ProductPage", "$slug: String!, $reviews: Int = 5",
       "  product(slug: $slug) {\n    ...ProductDetail\n    reviews(first: $reviews, minRating: 2) {\n"
       "      averageRating\n      edges { cursor node { ...ReviewFields } }\n      pageInfo { ...PageInfoFields }\n"
       "    }\n    related(first: %PAGE%) { ...ProductCard }\n%EXTRA%  }\n",
       {"ProductDetail", "ReviewFields", "PageInfoFields", "ProductCard"},
       R"({"slug":"espresso-machine-000000000","reviews":5,"variantCount":12})"},
      {"query", "CategoryListing", "$slug: String!, $first: Int!, $after: String, $filter: ProductFilter, $sort: SortOrder",
       "  category(slug: $slug) {\n    id name slug\n    parent { id name slug }\n    children { id name slug }\n"
       "    breadcrumb: parent { id name slug parent { id name slug } }\n"
       "    products(first: $first, after: $after, filter: $filter, sort: $sort) {\n      totalCount\n"
       "      edges { cursor node { ...ProductCard tags } }\n      pageInfo { ...PageInfoFields }\n    }\n%EXTRA%  }\n",
       {"ProductCard", "PageInfoFields"},
       R"({"slug":"kitchen","first":24,"after":"cursor-000000000","filter":{"inStock":true,"price":{"min":10,"max":250,"currency":"EUR"},"tags":["sale"]},"sort":"PRICE_ASC"})"},
      {"query", "SiteSearch", "$text: String!, $first: Int = 20, $types: [String!]",
       "  results: search(text: $text, first: $first, types: $types) { ...SearchHit }\n"
       "  suggestions: search(text: $text, first: 5) { __typename ... on Category { id name slug } }\n"
       "  categories(first: 6) { id name slug }\n%EXTRA%",
       {"SearchHit"},
       R"({"text":"coffee grinder 000000000","first":20,"types":["Product","Article"]})"},
      {"query", "AccountOverview", "$orders: Int = 5, $avatar: Int = 128",
       "  viewer {\n    id name email\n    avatar(size: $avatar) { ...ImageFields }\n"
       "    addresses { ...AddressFields }\n    orders(first: $orders) {\n"
       "      edges { cursor node { ...OrderSummary lines { id quantity product { id name slug } } } }\n"
       "      pageInfo { ...PageInfoFields }\n    }\n    wishlist(first: %PAGE%) { ...ProductCard }\n%EXTRA%  }\n",
       {"ImageFields", "AddressFields", "OrderSummary", "PageInfoFields", "ProductCard"},
       R"({"orders":5,"avatar":128,"trace":"t-000000000"})"},
      {"query", "OrderStatusPage", "$id: ID!",
       "  order(id: $id) {\n    ...OrderDetail\n%EXTRA%  }\n  viewer { id name email }\n",
       {"OrderDetail"},
       R"({"id":"order-000000000","withTracking":true})"},
      {"query", "CartDrawer", "$cartId: ID!",
       "  cart(id: $cartId) { ...CartFields }\n  viewer { id name addresses { ...AddressFields } }\n%EXTRA%",
       {"CartFields", "AddressFields"},
       R"({"cartId":"cart-000000000"})"},
      {"mutation", "AddToCart", "$cartId: ID!, $line: CartLineInput!",
       "  addToCart(cartId: $cartId, line: $line) {\n    ...CartFields\n%EXTRA%  }\n",
       {"CartFields"},
       R"({"cartId":"cart-000000000","line":{"productId":"p-1234","variantId":"v-2","quantity":1}})"},
      {"query", "HomeFeed", "$first: Int = 12, $withArticles: Boolean = true",
       "  featured: products(first: $first, sort: RATING) {\n      edges { node { ...ProductCard } }\n    }\n"
       "  newest: products(first: $first, sort: NEWEST, filter: { inStock: true }) {\n"
       "      edges { node { ...ProductCard createdAt } }\n      pageInfo { ...PageInfoFields }\n    }\n"
       "  categories(first: %PAGE%) { id name slug children { id name slug } }\n"
       "  editorial: search(text: \"guides\", first: 3, types: [\"Article\"]) @include(if: $withArticles) { ...SearchHit }\n%EXTRA%",
       {"ProductCard", "PageInfoFields", "SearchHit"},
       R"({"first":12,"withArticles":true,"session":"s-000000000"})"},
      {"query", "ArticlePage", "$id: ID!, $format: TextFormat = HTML",
       "  article(id: $id) {\n    id title excerpt publishedAt\n    body(format: $format)\n"
       "    cover { ...ImageFields }\n    author { ...UserCard }\n%EXTRA%  }\n"
       "  moreReading: search(text: \"espresso\", first: %PAGE%, types: [\"Article\"]) { ...SearchHit }\n",
       {"ImageFields", "UserCard", "SearchHit"},
       R"({"id":"article-000000000","format":"HTML"})"},
      {"mutation", "WriteReview", "$productId: ID!, $rating: Int!, $title: String, $body: String",
       "  writeReview(productId: $productId, rating: $rating, title: $title, body: $body) {\n"
       "    ...ReviewFields\n    reviewer: author {\n      ...UserCard\n      reviews(first: 3) { id rating title createdAt }\n"
       "      wishlist(first: 4) { ...ProductCard }\n    }\n%EXTRA%  }\n",
       {"ReviewFields", "UserCard", "ProductCard"},
       R"({"productId":"p-000000000","rating":4,"title":"Solid","body":"Does what it says, quiet and quick."})"},
  };
  return templates;
}

// What a variant adds where the template says %EXTRA%, by the type the
// template's selection is on (generic fields first, then per variant).
inline std::string Extra(std::string_view op, int variant) {
  // ProductPage is the one template whose %EXTRA% stands inside a Product, where fields such as
  // `legacyPrice`, `media` and `related` exist. The others place it in various types or at the
  // root, so they get only `__typename`, which is valid on all of them.
  const bool in_product = op == "ProductPage";
  switch (variant) {
    case 0:
      return "";
    case 1:
      // With a literal false, @skip keeps the field, so the directive adds work for the reader of
      // the query without changing the selection.
      if (in_product) return "    legacyPrice\n    fallbackImage: media(first: 1) @skip(if: false) { __typename }\n";
      return "    __typename\n";
    case 2:
      // The alias `node` is required: the template already selects `related` with the page size, 8
      // for this variant, and a second `related(first: 2)` under the same key would conflict. The
      // spread of ImageFields is picked up by the text search in `ShopOperations`.
      if (in_product) return "    brand { id name logo { ...ImageFields } }\n    node: related(first: 2) { id }\n";
      return "    __typename @include(if: true)\n";
    case 3:
      if (in_product) return "    similar: related(first: 4) { id name price { amount } }\n";
      // Without extra text, a template that has no %PAGE% differs from its variant 0 in the name
      // alone, as CartDrawerV4 does from CartDrawer.
      return "";
    default:
      // Variant 4 lands here. The added `price { formatted }` overlaps with the price selected by
      // ProductCard, so a reader has to merge the two selections.
      if (in_product) return "    cheaper: related(first: 2) { ...ProductCard price { formatted } }\n";
      return "    __typename\n";
  }
}

}  // namespace internal

// The fifty operations of the mix: ten kinds, five variants each (page
// sizes, extra fields and aliases, directives, names); 1-3 KB each.
inline std::vector<ShopOperation> ShopOperations() {
  using internal::Fragment;
  std::vector<ShopOperation> out;
  const auto& templates = internal::Templates();
  // Variants form the outer loop, so the first ten results are the plain templates and an
  // operation's index is 10 * variant + template row. Index 23, for example, is variant 2 of row
  // 3, AccountOverviewV3.
  for (int variant = 0; variant < 5; ++variant) {
    for (const internal::Template& t : templates) {
      std::string name(t.name);
      // The suffix is one more than the variant number: variant 1 becomes V2 and variant 4 becomes
      // V5.
      if (variant > 0) name += "V" + std::to_string(variant + 1);
      std::string selection(t.selection);
      // Takes the template's name, not the suffixed one; `Extra` compares the whole name, so
      // ProductPageV2 would get the generic fields.
      const std::string extra = internal::Extra(t.name, variant);
      // 7 is the length of the marker. An empty extra still has to be substituted, as that is what
      // removes the marker from the query.
      if (const size_t at = selection.find("%EXTRA%"); at != std::string::npos) selection.replace(at, 7, extra);
      if (const size_t at = selection.find("%PAGE%"); at != std::string::npos) {
        // Gives page sizes 4, 6, 8, 10 and 12 for variants 0 to 4.
        selection.replace(at, 6, std::to_string(4 + 2 * variant));
      }
      // The fragments it needs: the template's, the variant's, and those
      // they spread, in the order of the table.
      std::vector<std::string_view> needed(t.fragments.begin(), t.fragments.end());
      // A name may enter the list twice, as ProductCard does for ProductPage in variant 4. That is
      // harmless because the list is only tested for membership when the texts are written. An
      // extra that spreads another fragment needs a test of its own here.
      if (extra.find("...ImageFields") != std::string::npos) needed.push_back("ImageFields");
      if (extra.find("...ProductCard") != std::string::npos) needed.push_back("ProductCard");
      // The list grows while it is walked, so the loop uses an index and reads the size again each
      // time; an iterator could be invalidated by push_back. It ends because only names not yet
      // listed are added. For OrderStatusPage, OrderDetail brings OrderSummary, MoneyFields,
      // ProductCard and AddressFields, then ProductCard brings MediaFields, and that brings
      // ImageFields: seven in all.
      for (size_t i = 0; i < needed.size(); ++i) {
        for (std::string_view used : internal::FindFragment(needed[i]).uses) {
          if (std::find(needed.begin(), needed.end(), used) == needed.end()) needed.push_back(used);
        }
      }
      std::string definitions(t.variable_definitions);
      std::string fragments;
      // Walking the table instead of the list writes each fragment once even if its name is listed
      // twice, and leaves out those not reached, which GraphQL would reject as unused.
      for (const Fragment& f : internal::Fragments()) {
        if (std::find(needed.begin(), needed.end(), f.name) == needed.end()) continue;
        fragments += "\n";
        fragments += f.text;
        fragments += "\n";
        // For OrderStatusPage the definitions grow from `$id: ID!` to `$id: ID!, $withTracking:
        // Boolean = false`. This has to finish before the query is put together, since the
        // definitions come ahead of the fragments in the text.
        for (std::string_view v : f.variables) definitions += ", " + std::string(v);
      }
      std::string query = std::string(t.type) + " " + name + "(" + definitions + ") {\n" + selection + "}\n" + fragments;
      // The query has already copied the name, so both strings can be moved. The variables are
      // copied because the template row is shared by all variants.
      out.push_back({std::move(query), std::move(name), std::string(t.variables)});
    }
  }
  return out;
}

// A valid query of at least `bytes` bytes over the shop schema: aliased
// product lists with their fields written out (no fragment spreads, so that
// the selections grow with the text and not faster), each with a page
// cursor literal; the first cursor is a run of kStamp digits, rewritten per
// request to make each text new.
inline std::string GrowthQuery(size_t bytes) {
  std::string q = "query Growth {\n";
  // The length is tested before each list, so the result exceeds the target by at most about one
  // list and the closing brace. The opening line is 15 bytes long, so `bytes` has to be above 15
  // for at least one list to be written, which GraphQL needs for a valid selection.
  for (int i = 0; q.size() < bytes; ++i) {
    // The numbered alias keeps the lists apart, as the same field with different arguments cannot
    // share a response key. Page sizes run from 1 to 50 and start over, so list 7 asks for 8 items
    // after cursor c7 and list 50 for 1 item after c50.
    q += "  list" + std::to_string(i) + ": products(first: " + std::to_string(1 + i % 50) + ", after: \"" +
         (i == 0 ? std::string(kStamp) : "c" + std::to_string(i)) +
         "\", sort: PRICE_ASC) {\n    totalCount\n    edges { cursor node { id name slug rating reviewCount tags "
         "price { amount currency formatted } brand { id name } } }\n    pageInfo { hasNextPage endCursor }\n  }\n";
  }
  q += "}\n";
  return q;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_SHOP_CORPUS_H_
